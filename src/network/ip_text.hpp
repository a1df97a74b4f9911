// The plain-text answers of IP echo services: one address, maybe padded with
// white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veloway::network {

// White space (space, tab, line breaks, vertical tab, form feed) removed at
// both ends.
std::string_view trimSpace(std::string_view s);

// The trimmed text when it is exactly one IPv4 or IPv6 address, unchanged
// (an IPv6 address is returned as written, not normalised).
std::optional<std::string> addressFromText(std::string_view body);

}  // namespace veloway::network
