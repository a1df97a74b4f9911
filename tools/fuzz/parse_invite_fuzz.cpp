// libFuzzer target: any byte string a user might paste must give either a
// well-formed invite or one of the three invite errors, never a crash, and a
// well-formed invite must survive being written out and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/secret_invite.hpp"

namespace {

using veloway::tunnel::FormatInvite;
using veloway::tunnel::Invite;
using veloway::tunnel::ParseInvite;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool isBase32(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

void checkRoomKey(const std::string& key) {
  if (key.size() != 9 || key[4] != '-') broken("room key shape");
  for (size_t i = 0; i < key.size(); ++i) {
    if (i != 4 && !isBase32(key[i])) broken("room key alphabet");
  }
}

// The relay part comes back unchanged except where writing the invite drops
// "https://" and reading it cannot tell what was dropped: an empty rest, a
// rest that starts with white space, or a rest with its own "://".
bool relaySurvives(std::string_view relay) {
  constexpr std::string_view https = "https://";
  if (!relay.starts_with(https)) return true;
  std::string_view rest = relay.substr(https.size());
  if (rest.empty() || rest.find("://") != std::string_view::npos) return false;
  const unsigned char first = static_cast<unsigned char>(rest.front());
  return !(first == ' ' || (first >= '\t' && first <= '\r') || first >= 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = ParseInvite(text);
  if (!got) {
    const auto& e = got.error();
    if (!e.is(veloway::tunnel::errInviteRelayMissing) && !e.is(veloway::tunnel::errInviteIncomplete) &&
        !e.is(veloway::tunnel::errInviteInvalid) && !e.is(veloway::tunnel::errNotAnInvite)) {
      broken("unexpected error");
    }
    return 0;
  }
  const Invite& inv = *got;
  checkRoomKey(inv.roomKey);
  if (inv.secret.String().size() != 26) broken("secret text length");
  const bool hasAt = text.find('@') != std::string_view::npos;
  if (hasAt != !inv.relayURL.empty()) broken("relay present without @ or missing with @");
  if (hasAt && inv.relayURL.find("://") == std::string::npos) broken("relay without scheme");

  auto again = ParseInvite(FormatInvite(inv.roomKey, inv.secret, inv.relayURL));
  if (!relaySurvives(inv.relayURL)) return 0;
  if (!again) broken("formatted invite does not parse");
  if (again->roomKey != inv.roomKey || again->secret != inv.secret) broken("round trip changed the code");
  if (again->relayURL != inv.relayURL) broken("round trip changed the relay");
  return 0;
}
