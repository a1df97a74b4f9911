/*
 * Sets up a real relay room and starts tunnel endpoints in it for tests. One Microsocks serves the
 * whole suite, while each test gets its own room and, if no relay is named, its own in-process
 * relay. SetUp must succeed first, because provider() and consumer() take their URL, key, tokens
 * and secret from room_.
 */
#include "tunnel/tunnel_path.hpp"

#include "base/random.hpp"
#include "signaling/client.hpp"

namespace veloway::tunnel::testing {

Microsocks* TunnelPath::socks_ = nullptr;

Result<TestRoom> openTestRoom(const std::string& relayURL) {
  signaling::Client host(relayURL, {});
  signaling::Client partner(relayURL, {});
  // One 20-second limit covers all three calls together.
  const Context ctx = Context().withTimeout(std::chrono::seconds(20));
  auto created = host.CreateRoom(ctx, "", "");
  if (!created) return fail(created.error().wrap("create room"));
  auto joined = partner.JoinRoom(ctx, created->RoomKey, randHex(16));
  if (!joined) return fail(joined.error().wrap("join room"));
  if (auto ok = host.ApproveRoom(ctx, created->RoomKey, created->Token); !ok) return fail(ok.error().wrap("approve"));
  // The secret is made locally and passed to none of the signaling calls.
  return TestRoom{relayURL, created->RoomKey, created->Token, joined->Token, NewSecret()};
}

uint16_t portOf(const Consumer& c) {
  auto a = c.Addr();
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

void TunnelPath::SetUpTestSuite() { socks_ = new Microsocks(); }

void TunnelPath::TearDownTestSuite() {
  delete socks_;
  socks_ = nullptr;
}

void TunnelPath::SetUp() {
  ASSERT_TRUE(socks_->ok()) << "microsocks did not start";
  std::string base = relayBase();
  if (base.empty()) {
    // Port 0 lets the system pick a free port, so the URL is read only after the start.
    auto s = server::Server::Start({.port = 0});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    relay_ = std::move(*s);
    base = relay_->URL();
  }
  auto room = openTestRoom(base);
  ASSERT_TRUE(room.has_value()) << room.error().message();
  room_ = std::move(*room);
}

std::unique_ptr<Provider> TunnelPath::provider(ProviderOptions opts, std::string target) {
  if (target.empty()) target = socks_->addr();
  auto p = StartProvider(room_.relayURL, room_.key, room_.hostToken, target, room_.secret, std::move(opts));
  // ASSERT_ macros need a void function, so a failed start is recorded and the caller gets null.
  EXPECT_TRUE(p.has_value());
  if (!p) return nullptr;
  // A timeout here fails the test but still returns the provider.
  EXPECT_TRUE(eventually([&] { return (*p)->Status().online; })) << (*p)->Status().lastErr;
  return std::move(*p);
}

std::unique_ptr<Consumer> TunnelPath::consumer(ConsumerOptions opts, std::string relayURL) {
  if (relayURL.empty()) relayURL = room_.relayURL;
  auto c = StartConsumer(relayURL, room_.key, room_.partnerToken, room_.secret, std::move(opts));
  EXPECT_TRUE(c.has_value());
  return c ? std::move(*c) : nullptr;
}

}  // namespace veloway::tunnel::testing
