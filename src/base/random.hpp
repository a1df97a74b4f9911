// The system's cryptographic random source and the text encodings built on
// it. A failing random source leaves the program unable to make keys or
// tokens; it is treated as fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veloway {

void randomFill(std::span<uint8_t> out);
std::vector<uint8_t> randomBytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string randHex(size_t n);

std::string hexEncode(std::span<const uint8_t> data);

// RFC 4648 base32 (A-Z, 2-7) without padding.
std::string base32Encode(std::span<const uint8_t> data);
// Decodes unpadded RFC 4648 base32 (upper-case only). Fails on any other
// character and on a length that no byte string encodes to.
Result<std::vector<uint8_t>> base32Decode(std::string_view text);

// Constant-time equality: equal length and equal bytes, no early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace veloway
