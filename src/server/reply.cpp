#include "server/reply.hpp"

#include <cstdio>

#include "server/hub.hpp"

namespace veloway::server {

Reply plainError(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Reply writeJSON(const Json& value) {
  Reply r;
  r.contentType = "application/json";
  std::string text = dumpJson(value);
  // Line and paragraph separators are legal in JSON strings but end lines in
  // script; escape them like the other page-unsafe characters.
  for (auto [raw, esc] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"}}) {
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + 6)) {
      text.replace(at, 3, esc);
    }
  }
  r.body = std::move(text) + "\n";
  return r;
}

unsigned statusCode(const Error& err) {
  if (err.is(errForbidden)) return 403;
  if (err.is(errConflict)) return 409;
  if (err.is(errOccupied)) return 409;
  if (err.is(errOffline)) return 503;
  return 404;
}

Reply errorReply(const Error& err) { return plainError(statusCode(err), err.message()); }

}  // namespace veloway::server
