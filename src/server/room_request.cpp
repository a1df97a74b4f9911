/*
 * Parses a request body in one streaming pass, without building a JSON tree. The body is first
 * made valid UTF-8, then the parser's callbacks track the nesting depth and the field chosen by
 * the latest top-level key, and store strings straight into the request. A wrong type only sets a
 * flag and parsing goes on; the flag and syntax errors end in the same failure.
 */
#include "server/room_request.hpp"

#include <cctype>

#include "base/json.hpp"
#include "server/text.hpp"

namespace veloway::server {

namespace {

// Case folding of a key as Go's decoder compares field names: ASCII case
// plus the Kelvin sign and the long s, which fold to k and s.
std::string foldKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    // The Kelvin sign is three UTF-8 bytes and the long s two; i skips all but one, which ++i
    // takes.
    if (k.substr(i, 3) == "\u212A") {
      out += 'k';
      i += 2;
    } else if (k.substr(i, 2) == "\u017F") {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(k[i])));
    }
  }
  return out;
}

class RoomReqSax : public nlohmann::json_sax<Json> {
 public:
  explicit RoomReqSax(roomReq& req) : req_(req) {}
  bool typeError = false;

  bool null() override { return scalar(nullptr, true); }
  bool boolean(bool) override { return scalar(nullptr, false); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, false); }
  bool string(string_t& s) override { return scalar(&s, false); }
  bool binary(binary_t&) override { return scalar(nullptr, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the top-level object choose a field; deeper ones are ignored.
    if (depth_ == 1) target_ = field(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string* field(const std::string& k) {
    struct Named {
      const char* name;
      std::string* f;
    };
    const Named fields[] = {{"roomKey", &req_.RoomKey},
                            {"exitIp", &req_.ExitIP},
                            {"requestId", &req_.RequestID},
                            {"joinId", &req_.JoinID}};
    for (const auto& n : fields) {
      if (k == n.name) return n.f;
    }
    // Reached only without an exact match: "ROOMKEY" folds to "roomkey", as does the name
    // "roomKey".
    const std::string folded = foldKey(k);
    for (const auto& n : fields) {
      if (folded == foldKey(n.name)) return n.f;
    }
    return nullptr;
  }
  // s is null for anything but a string. Under an unknown key every type passes, and null keeps
  // what the field held: {"joinId":"a","joinId":null} leaves "a".
  bool scalar(const std::string* s, bool isNull) {
    if (depth_ == 0) {
      if (!isNull) typeError = true;
    } else if (depth_ == 1) {
      if (target_ != nullptr) {
        if (s != nullptr) {
          *target_ = *s;
        } else if (!isNull) {
          typeError = true;
        }
      }
      target_ = nullptr;
    }
    return true;
  }
  bool open(bool object) {
    // An object or array is an error as a known field's value, but not under an unknown key.
    if ((depth_ == 0 && !object) || (depth_ == 1 && target_ != nullptr)) typeError = true;
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  roomReq& req_;
  int depth_ = 0;
  std::string* target_ = nullptr;
};

}  // namespace

Result<roomReq> decodeRoomReq(std::string_view body) {
  roomReq req;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return req;
  const std::string text = sanitizeUtf8(body);
  RoomReqSax sax(req);
  bool ok = false;
  try {
    // Not strict, so parsing stops after the first value and "{} x" is accepted.
    ok = Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.typeError) return fail("invalid request");
  return req;
}

}  // namespace veloway::server
