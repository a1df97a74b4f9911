#include "quicktunnel/log_line.hpp"

#include "quicktunnel/quick_domain.hpp"

namespace veloway::quicktunnel {

namespace {

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// A scan rather than a regular expression: log lines reach 64 KiB, and the
// standard library's matcher recurses once per character of a long label.
// The label's characters exclude '.', so the longest run after "https://" is
// the only candidate at each start, which gives the same leftmost match.
std::optional<std::string> findTunnelAddress(std::string_view line) {
  static constexpr std::string_view scheme = "https://";
  for (size_t at = line.find(scheme); at != std::string_view::npos; at = line.find(scheme, at + 1)) {
    const size_t labelStart = at + scheme.size();
    size_t end = labelStart;
    while (end < line.size() && isLabelChar(line[end])) ++end;
    if (end == labelStart) continue;
    std::string_view rest = line.substr(end);
    if (rest.size() < 1 + kQuickTunnelDomain.size() || rest[0] != '.' ||
        rest.substr(1, kQuickTunnelDomain.size()) != kQuickTunnelDomain) {
      continue;
    }
    if (line.substr(labelStart, end - labelStart) == "api") return std::nullopt;
    return std::string(line.substr(at, end + 1 + kQuickTunnelDomain.size() - at));
  }
  return std::nullopt;
}

bool isRegistrationLine(std::string_view line) {
  return line.find("Registered tunnel connection") != std::string_view::npos;
}

std::string_view trimLine(std::string_view line) {
  static constexpr std::string_view space = " \t\n\v\f\r";
  const size_t first = line.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(space) - first + 1);
}

}  // namespace veloway::quicktunnel
