// Relay addresses: the hint channel's address and the reconnect waits.
#include <gtest/gtest.h>

#include "signaling/address.hpp"
#include "signaling/hint_listener.hpp"

namespace veloway::signaling {
namespace {

using namespace std::chrono_literals;

TEST(SignalingAddress, HintAddress) {
  struct Case {
    std::string base, key, want;
  };
  std::vector<Case> cases = {
      {"https://relay.example.workers.dev", "ABCD-EFGH", "wss://relay.example.workers.dev/ws?key=ABCD-EFGH"},
      {"http://127.0.0.1:8787", "ABCD-EFGH", "ws://127.0.0.1:8787/ws?key=ABCD-EFGH"},
      {"https://relay.example", "a b/c+d&e=f?", "wss://relay.example/ws?key=a+b%2Fc%2Bd%26e%3Df%3F"},
      {"https://relay.example", "", "wss://relay.example/ws?key="},
      // Only the first occurrence is replaced, as written.
      {"https://relay.example/http://x", "K", "wss://relay.example/ws://x/ws?key=K"},
  };
  for (const auto& tc : cases) EXPECT_EQ(hintAddress(tc.base, tc.key), tc.want) << tc.base;
}

TEST(SignalingAddress, TrailingSlashes) {
  EXPECT_EQ(trimTrailingSlashes("https://relay.example///"), "https://relay.example");
  EXPECT_EQ(trimTrailingSlashes("https://relay.example"), "https://relay.example");
  // An address of nothing but slashes ends up empty instead of keeping one.
  EXPECT_EQ(trimTrailingSlashes("/"), "");
}

TEST(SignalingAddress, ReconnectWaits) {
  // Each wait doubles up to the largest one and then stays there; `reset` goes back to the first.
  Backoff b(500ms, 8000ms);
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 7; ++i) got.push_back(b.next());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms}));
  b.reset();
  EXPECT_EQ(b.next(), 500ms);
  EXPECT_EQ(b.next(), 1000ms);

  // 300, 600, then 1200 is held to 1000, for a limit that doubling does not hit exactly.
  Backoff odd(300ms, 1000ms);  // never beyond the largest wait
  odd.next();
  odd.next();
  EXPECT_EQ(odd.next(), 1000ms);
}

}  // namespace
}  // namespace veloway::signaling
