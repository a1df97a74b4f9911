/*
 * Stateless string helpers that bring relay addresses and error texts into the form the service
 * compares or displays.
 */
#include "service/text_helpers.hpp"

#include "base/random.hpp"
#include "service/quick_relay.hpp"

namespace veloway::service {

std::string randID() { return randHex(16); }

std::string shortErr(std::string_view text) {
  std::string out(text);
  if (out.size() > 120) {
    const size_t at = out.rfind(": ");
    if (at != std::string::npos && at > 0) out.erase(0, at + 2);
  }
  if (out.size() > 160) {
    // Byte 160 is the first one dropped. If a three-byte character occupies bytes 159 to 161, the
    // cut moves back to 159 and the whole character goes.
    size_t cut = 160;
    // Back up over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string shortErr(const Error& err) { return shortErr(err.message()); }

std::string withoutTrailingSlashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

bool isQuickTunnelRelay(std::string_view relayURL) {
  // The leading dot makes the match start at a label boundary, so a longer name that merely ends
  // in the same letters is refused.
  const std::string suffix = "." + std::string(kQuickTunnelDomain);
  return relayURL.ends_with(suffix);
}

std::string relayForDisplay(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  if (address.starts_with("http://")) address.remove_prefix(7);
  return std::string(address);
}

}  // namespace veloway::service
