// Small text helpers that must not depend on the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace veloway {

// Lower-cases A-Z only; every other byte is kept.
inline std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace veloway
