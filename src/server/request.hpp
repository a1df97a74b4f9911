// What the relay reads from a request line and its headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/ws_conn.hpp"

namespace veloway::server {

// The request target split into its decoded path and its raw query; none
// when the path is not valid percent-encoding.
struct Target {
  std::string path;
  std::string rawQuery;
};
std::optional<Target> parseTarget(std::string_view target);

// The first value of a query parameter, decoded ("+" is a space); pairs with
// bad escapes or a ";" are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// The token of the Authorization header: the text after exactly "Bearer ",
// else the whole header value (possibly empty).
std::string bearer(const Request& req);

}  // namespace veloway::server
