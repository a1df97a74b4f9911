// The session secret and the invite code that carries it from host to
// partner. Kept free of TLS so that the invite reader can be built on its own
// (the fuzzer links only this part).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::tunnel {

// 16 random bytes shared by host and partner for one session. Travels only
// inside the invite code; never logged or stored.
struct Secret {
  std::array<uint8_t, 16> bytes{};

  // 26 characters of unpadded base32 (A-Z, 2-7).
  std::string String() const;
  bool operator==(const Secret&) const = default;
};

// A fresh secret from the system's cryptographic random source.
Secret NewSecret();

// The invite messages are shown to the user as they are, and the first check
// that fails decides which one.
inline const Error errInviteRelayMissing =
    Error::define("invite code is incomplete: the relay address after @ is missing");
inline const Error errInviteIncomplete =
    Error::define("invite code is incomplete: paste the full code from the host");
inline const Error errInviteInvalid = Error::define("invite code is invalid");
// Text without the shape of an invite at all (no dash between its parts and
// not the length of one), such as a chat line pasted by mistake: calling it
// incomplete would send the user looking for the rest of it.
inline const Error errNotAnInvite = Error::define("this is not an invite code");

// Reads the 26-character text form of a secret; errInviteInvalid otherwise.
Result<Secret> secretFromText(std::string_view text);

// "<room key>-<secret>" and, when relayURL is not empty, "@<relay>" where a
// leading "https://" is left out (any other scheme stays).
std::string FormatInvite(std::string_view roomKey, const Secret& secret, std::string_view relayURL);

struct Invite {
  std::string roomKey;   // "XXXX-XXXX"
  Secret secret;
  std::string relayURL;  // empty when the invite names no relay
};

// Reads an invite as a user pastes it: surrounding white space, lower case,
// line breaks and stray separators inside the code are tolerated. Any input
// gives either an Invite or exactly one of the three invite errors above.
Result<Invite> ParseInvite(std::string_view text);

}  // namespace veloway::tunnel
