// HTTP answers of the relay, built before they are written: success is JSON
// with a line feed, failure the plain-text error form with "nosniff".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace veloway::server {

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// The plain error answer: message plus line feed.
Reply plainError(unsigned status, std::string_view message);
// 200, application/json, the value with <, > and & escaped, plus line feed.
Reply writeJSON(const Json& value);
// The status a hub error maps to, wrapped errors included.
unsigned statusCode(const Error& err);
Reply errorReply(const Error& err);

}  // namespace veloway::server
