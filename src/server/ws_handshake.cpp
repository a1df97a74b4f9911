/*
 * Decides whether a request may be upgraded, testing it in a fixed order where the first failure
 * picks the answer: HTTP version, Connection and Upgrade tokens, method, protocol version, key,
 * and last the Origin against the Host. Only the request is read and nothing is changed, so the
 * caller can still answer a refusal as plain HTTP.
 */
#include <boost/url/parse.hpp>
#include <cctype>

#include "server/text.hpp"
#include "server/ws_handlers.hpp"

namespace veloway::server {

namespace {

namespace http = beast::http;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower has undefined behaviour for a negative char, which a header
    // byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when a comma-separated token of any `f` header equals token.
bool hasToken(const Request& req, http::field f, std::string_view token) {
  // A header may be repeated, so each occurrence is searched. "keep-alive, Upgrade" splits into
  // two parts, and the second matches "upgrade" once its leading space is trimmed.
  auto [lo, hi] = req.equal_range(f);
  for (auto it = lo; it != hi; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (iequals(part, token)) return true;
      // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // not end.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Checks the form only, without decoding. 128 bits need 22 symbols of 6 bits. The size is tested
// first because substr(22) throws on a shorter key.
bool validKey(std::string_view key) {
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  // 16 bytes in padded base64: 22 symbols and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// Gives the first occurrence; a missing header and an empty one look the same to callers.
std::string header(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

Reply badHandshake(unsigned status, std::string_view why) {
  return plainError(status, "websocket: the client is not using the websocket protocol: " + std::string(why));
}

}  // namespace

std::optional<Reply> checkHandshake(const Request& req) {
  // Beast stores the version as major times ten plus minor, so HTTP/1.0 is 10 and is refused.
  if (req.version() < 11) return plainError(400, "websocket: the client is not using HTTP/1.1");
  if (!hasToken(req, http::field::connection, "upgrade")) {
    return badHandshake(400, "'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(req, http::field::upgrade, "websocket")) {
    return badHandshake(400, "'websocket' token not found in 'Upgrade' header");
  }
  if (req.method() != http::verb::get) return badHandshake(405, "request method is not GET");
  if (!hasToken(req, http::field::sec_websocket_version, "13")) {
    Reply r = plainError(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    // Tells the client which protocol version it may retry with.
    r.headers.emplace_back("Sec-WebSocket-Version", "13");
    return r;
  }
  // The count is needed because `header` reads only the first occurrence and would hide a
  // duplicate key.
  if (req.count(http::field::sec_websocket_key) != 1 || !validKey(header(req, http::field::sec_websocket_key))) {
    return plainError(400,
                      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                      "value of 16-byte length");
  }

  // Browsers send Origin; a page of another site must not reach the relay's
  // channels with the user's network position. The application sends none.
  const std::string origin = header(req, http::field::origin);
  if (origin.empty()) return std::nullopt;
  const std::string host = header(req, http::field::host);
  // The parsed result refers to the characters of `origin`, which must outlive it.
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) {
    return plainError(403, "failed to parse Origin header " + goQuote(origin) + ": parse " + goQuote(origin) +
                               ": invalid URI");
  }
  // Compared as text with the port included and the scheme ignored: an Origin with port 8443
  // matches only a Host that also names 8443.
  const std::string originHost(u->encoded_host_and_port());
  if (iequals(host, originHost)) return std::nullopt;
  // An Origin of "null" can end here: it parses as a relative reference, which has no host.
  if (originHost.empty()) {
    return plainError(403, "request Origin " + goQuote(origin) + " is not a valid URL with a host");
  }
  return plainError(403, "request Origin " + goQuote(origin) + " is not authorized for Host " + goQuote(host));
}

}  // namespace veloway::server
