#include "network/ip_text.hpp"

#include <arpa/inet.h>

#include <array>

namespace veloway::network {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> addressFromText(std::string_view body) {
  const std::string text(trimSpace(body));
  // inet_pton stops at the terminating NUL, so an embedded NUL would let
  // trailing bytes through unseen.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  std::array<unsigned char, 16> raw{};
  if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1 || inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    return text;
  }
  return std::nullopt;
}

}  // namespace veloway::network
