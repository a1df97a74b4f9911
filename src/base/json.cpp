#include "base/json.hpp"

namespace veloway {

std::string dumpJson(const Json& j) {
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // <, > and & are never structural in JSON text, so every occurrence is
  // inside a string and can be escaped in place.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

Result<std::string> stringField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail("invalid JSON: not an object");
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail("invalid JSON: \"" + std::string(key) + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace veloway
