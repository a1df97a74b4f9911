// JSON as the system writes it: keys in the order they were set, fields that
// are "omitted when empty" left out when they hold the empty text or false,
// and <, > and & inside strings escaped as \u003c, \u003e and \u0026 so the
// text is safe to embed in a page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway {

using Json = nlohmann::ordered_json;

// Sets key only when the value is not empty / not false.
inline void putOmitEmpty(Json& j, std::string_view key, const std::string& value) {
  if (!value.empty()) j[std::string(key)] = value;
}
inline void putOmitEmpty(Json& j, std::string_view key, bool value) {
  if (value) j[std::string(key)] = true;
}

// Compact text; invalid UTF-8 is replaced by U+FFFD, never thrown.
std::string dumpJson(const Json& j);

// Parses one JSON value; never throws.
Result<Json> parseJson(std::string_view text);

// Reads a string member: absent or null gives "", another type an error.
Result<std::string> stringField(const Json& obj, std::string_view key);

}  // namespace veloway
