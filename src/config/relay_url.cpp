#include "config/relay_url.hpp"
#include "base/text.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

namespace veloway::config {
namespace {

namespace urls = boost::urls;

// Decodes one UTF-8 sequence at text[i] (forward) and reports its length;
// invalid bytes decode as U+FFFD, which is not space.
char32_t decodeAt(std::string_view text, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return U'\uFFFD';
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case U'\u0085': case U'\u00A0': case U'\u1680': case U'\u2028': case U'\u2029':
    case U'\u202F': case U'\u205F': case U'\u3000':
      return true;
    default:
      return c >= U'\u2000' && c <= U'\u200A';
  }
}

// Length of the white space that starts at i, or 0.
size_t spaceAt(std::string_view text, size_t i) {
  size_t len = 0;
  return isUnicodeSpace(decodeAt(text, i, len)) ? len : 0;
}

// Only characters a real host name can hold. Percent escapes, sub-delimiters
// and raw non-ASCII bytes are refused so that nothing downstream can decode
// a different host out of the one that was checked.
bool plainHostName(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A port a connection can actually use: digits only, 1 to 65535.
bool usablePort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = spaceAt(text, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last sequence.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    size_t len = 0;
    if (!isUnicodeSpace(decodeAt(text, k, len)) || k + len != end) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = urls::parse_ipv4_address(host)) return v4->is_loopback();
  if (auto v6 = urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
  }
  return false;
}

Result<std::string> NormalizeRelayURL(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return fail(ErrNoWorkerURL);
  if (text.find("://") == std::string::npos) text.insert(0, "https://");

  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail(ErrInvalidURL);
  const urls::url_view& u = *parsed;
  // After an authority the path must be empty or begin with "/"; the parser
  // lets "host:abc" through as host "host", empty port and path "abc".
  std::string_view path = u.encoded_path();
  if (!u.has_authority() || (!path.empty() && path.front() != '/')) return fail(ErrInvalidURL);

  std::string_view name = u.encoded_host_address();
  switch (u.host_type()) {
    case urls::host_type::name:
      if (!plainHostName(name)) return fail(ErrInvalidURL);
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      break;
    default:  // no host, or a future IP literal nobody can dial
      return fail(ErrInvalidURL);
  }
  if (name.empty()) return fail(ErrInvalidURL);
  // An empty port ("host:") means the default one and is dropped below.
  if (u.has_port() && !u.port().empty() && !usablePort(u.port())) return fail(ErrInvalidURL);

  if (u.has_userinfo() || !(path.empty() || path == "/") || !u.encoded_query().empty() ||
      !u.encoded_fragment().empty()) {
    return fail(ErrNotWorkerAddress);
  }

  std::string scheme = lowerASCII(u.scheme());
  if (scheme != "https" && !(scheme == "http" && isLoopback(name))) return fail(ErrNotHTTPS);

  std::string out = scheme + "://" + lowerASCII(u.encoded_host());
  if (u.has_port() && !u.port().empty()) out += ":" + std::string(u.port());
  return out;
}

}  // namespace veloway::config
