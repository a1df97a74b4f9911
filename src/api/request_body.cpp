#include "api/request_body.hpp"

#include <sstream>

#include "api/http_message.hpp"
#include "base/json.hpp"

namespace veloway::api {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// page shows the rest.
std::string readerMessage(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

bool onlyWhiteSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The first JSON value of the body as an object, or null when the body is
// empty, only white space or JSON null.
Result<Json> readObject(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kBodyLimit));
  if (onlyWhiteSpace(body)) return Json(nullptr);
  Json value;
  try {
    // Reading from a stream stops after the first complete value.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(readerMessage(e));
  }
  if (value.is_null()) return value;
  if (!value.is_object()) return fail(std::string("cannot decode request: expected a JSON object, got ") + value.type_name());
  return value;
}

}  // namespace

Status decodeBody(std::string_view body, std::initializer_list<BodyField> fields) {
  for (const auto& f : fields) f.second->clear();
  auto value = readObject(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return {};
  for (const auto& [key, out] : fields) {
    auto it = value->find(std::string(key));
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail("cannot decode request: \"" + std::string(key) + "\" must be a string, got " + it->type_name());
    }
    *out = it->get<std::string>();
  }
  return {};
}

Status decodeCountBody(std::string_view body, std::string_view key, uint64_t& out) {
  out = 0;
  auto value = readObject(body);
  if (!value) return fail(value.error());
  if (value->is_null()) return {};
  auto it = value->find(std::string(key));
  if (it == value->end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) {
    return fail("cannot decode request: \"" + std::string(key) + "\" must be a whole number of 0 or more, got " +
                it->dump());
  }
  out = it->get<uint64_t>();
  return {};
}

}  // namespace veloway::api
