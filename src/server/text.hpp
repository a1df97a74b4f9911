// Text helpers for what clients send: UTF-8 checks and Go-style quoting of
// header values in refusal messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veloway::server {

// Length of the valid UTF-8 sequence at s[i] (code point in cp), or 0.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp);
// Every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);
// s quoted the way Go's %q writes a string.
std::string goQuote(std::string_view s);

}  // namespace veloway::server
