// The page's request records: what is accepted, what is an error, and the
// 8192-byte rule.
#include <gtest/gtest.h>

#include "api/http_message.hpp"
#include "api/request_body.hpp"

namespace {

using veloway::api::decodeBody;
using veloway::api::kBodyLimit;

// Each body is decoded into two strings and compared with the expected outcome and values. In the
// case that ends exactly at the limit, {"mode":" takes 9 bytes and the closing quote and brace
// take 2, so kBodyLimit - 11 letters fill the rest: 8181 of them for a limit of 8192.
TEST(RequestBody, DecodesTheFirstValueWithinTheLimit) {
  // One whole limit of spaces pushes whatever follows it out of reach. After a complete value the
  // rest goes unread; before a value the body counts as white space only.
  const std::string pad(kBodyLimit, ' ');
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string mode, url;
  } cases[] = {
      {"empty body", "", true, "", ""},
      {"white space only", " \r\n\t ", true, "", ""},
      {"null", "null", true, "", ""},
      {"empty object", "{}", true, "", ""},
      {"both fields", R"({"mode":"custom","url":"https://r.example"})", true, "custom", "https://r.example"},
      {"unknown keys ignored", R"({"x":[1,{"y":2}],"mode":"quick","z":true})", true, "quick", ""},
      {"null field stays empty", R"({"mode":null,"url":"u"})", true, "", "u"},
      {"last duplicate wins", R"({"mode":"a","mode":"b"})", true, "b", ""},
      {"only the first value", R"({"mode":"a"} {"mode":"b"})", true, "a", ""},
      {"garbage after the value", R"({"mode":"a"}}}not json)", true, "a", ""},
      {"keys are case-sensitive", R"({"Mode":"a"})", true, "", ""},
      {"escapes", R"({"mode":"\u00e9\n"})", true, "\xc3\xa9\n", ""},
      {"value ends exactly at the limit",
       R"({"mode":")" + std::string(kBodyLimit - 11, 'm') + R"("})", true, std::string(kBodyLimit - 11, 'm'), ""},
      {"complete value, rest past the limit", R"({"mode":"a"})" + pad + "xyz", true, "a", ""},
      {"white space up to the limit, value after it", pad + R"({"mode":"a"})", true, "", ""},
      {"cut off by the limit", R"({"mode":")" + std::string(kBodyLimit, 'm') + R"("})", false, "", ""},
      {"truncated", R"({"mode":"quick")", false, "", ""},
      {"malformed", R"({mode:"quick"})", false, "", ""},
      {"array", R"(["quick"])", false, "", ""},
      {"string", R"("quick")", false, "", ""},
      {"number", "42", false, "", ""},
      {"field of the wrong type", R"({"mode":1})", false, "", ""},
      {"field as object", R"({"url":{"a":"b"}})", false, "", ""},
      {"field as bool", R"({"url":false})", false, "", ""},
      {"not UTF-8", "{\"mode\":\"\xff\xfe\"}", false, "", ""},
  };
  for (const auto& c : cases) {
    // Old text in both strings proves that decodeBody empties a field the body omits or sets to
    // null. Starting from empty strings would hide a decoder that skips such fields.
    std::string mode = "stale", url = "stale";
    auto s = decodeBody(c.body, {{"mode", &mode}, {"url", &url}});
    EXPECT_EQ(s.has_value(), c.ok) << c.name << (s ? "" : ": " + s.error().message());
    // After an error the two strings are not compared, so this table promises nothing about what
    // they hold then.
    if (c.ok) {
      EXPECT_EQ(mode, c.mode) << c.name;
      EXPECT_EQ(url, c.url) << c.name;
    } else {
      EXPECT_FALSE(s.error().message().empty()) << c.name;
    }
  }
}

TEST(RequestBody, ErrorsReadAsTheReaderWroteThem) {
  std::string mode;
  // The body stops where a value should begin. The message keeps the words "parse error" but not
  // the JSON library's bracketed exception tag.
  auto s = decodeBody(R"({"mode":)", {{"mode", &mode}});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().find("[json.exception"), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("parse error"), std::string::npos) << s.error().message();
  s = decodeBody(R"({"mode":7})", {{"mode", &mode}});
  ASSERT_FALSE(s.has_value());
  // For a value of the wrong type the message has to name the field, in quotes.
  EXPECT_NE(s.error().message().find("\"mode\""), std::string::npos) << s.error().message();
}

}  // namespace
