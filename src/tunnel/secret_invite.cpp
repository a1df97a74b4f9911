#include "tunnel/secret_invite.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace veloway::tunnel {

namespace {

constexpr size_t kSecretTextLen = 26;
constexpr size_t kRoomKeyChars = 8;  // without its dash
constexpr std::string_view kDefaultScheme = "https://";

// White space as users' clipboards deliver it: ASCII plus the Unicode space
// characters (no-break space and friends from chat apps and word processors),
// in UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white space character at the front (or the back) of s,
// or 0 when there is none.
size_t spaceLen(std::string_view s, bool atBack) {
  if (s.empty()) return 0;
  if (isAsciiSpace(atBack ? s.back() : s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (atBack ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLen(s, false)) s.remove_prefix(n);
  while (size_t n = spaceLen(s, true)) s.remove_suffix(n);
  return s;
}

// Upper-cases the code part and keeps only base32 letters and digits, so
// dashes, spaces, line breaks and look-alike digits (0, 1, 8, 9) vanish.
// Besides ASCII, the two letters whose upper case is an ASCII letter (dotless
// i and long s) count as I and S.
std::string keptCodeChars(std::string_view code) {
  std::string kept;
  kept.reserve(std::min<size_t>(code.size(), 64));
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) {
      kept.push_back(c);
      continue;
    }
    std::string_view rest = code.substr(i);
    if (rest.starts_with("\xC4\xB1")) {
      kept.push_back('I');
      ++i;
    } else if (rest.starts_with("\xC5\xBF")) {
      kept.push_back('S');
      ++i;
    }
  }
  return kept;
}

}  // namespace

std::string Secret::String() const { return base32Encode(bytes); }

Secret NewSecret() {
  Secret s;
  randomFill(s.bytes);
  return s;
}

Result<Secret> secretFromText(std::string_view text) {
  auto decoded = base32Decode(text);
  if (!decoded || decoded->size() != Secret{}.bytes.size()) return fail(errInviteInvalid);
  Secret s;
  std::copy(decoded->begin(), decoded->end(), s.bytes.begin());
  return s;
}

std::string FormatInvite(std::string_view roomKey, const Secret& secret, std::string_view relayURL) {
  std::string out;
  out.reserve(roomKey.size() + 1 + kSecretTextLen + 1 + relayURL.size());
  out.append(roomKey);
  out.push_back('-');
  out.append(secret.String());
  if (relayURL.empty()) return out;
  if (relayURL.starts_with(kDefaultScheme)) relayURL.remove_prefix(kDefaultScheme.size());
  out.push_back('@');
  out.append(relayURL);
  return out;
}

Result<Invite> ParseInvite(std::string_view text) {
  text = trimSpace(text);
  std::string_view code = text;
  Invite inv;
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    code = text.substr(0, at);
    std::string_view relay = trimSpace(text.substr(at + 1));
    if (relay.empty()) return fail(errInviteRelayMissing);
    // The relay address is only completed here; whoever dials it checks it.
    if (relay.find("://") == std::string_view::npos) inv.relayURL.append(kDefaultScheme);
    inv.relayURL.append(relay);
  }

  const std::string kept = keptCodeChars(code);
  if (kept.size() != kRoomKeyChars + kSecretTextLen) {
    const std::string_view written = trimSpace(code);
    if (!written.empty() && written.find('-') == std::string_view::npos) return fail(errNotAnInvite);
    return fail(errInviteIncomplete);
  }

  auto secret = secretFromText(std::string_view(kept).substr(kRoomKeyChars));
  if (!secret) return fail(secret.error());
  inv.secret = *secret;
  inv.roomKey = kept.substr(0, 4) + "-" + kept.substr(4, 4);
  return inv;
}

}  // namespace veloway::tunnel
