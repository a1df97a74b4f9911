/*
 * Draws random bytes from OpenSSL and converts bytes to hex or base32 text, and base32 back to
 * bytes. Each random request ends in randomFill, which aborts the process instead of returning an
 * error, so callers have no failure to handle. The functions share only constant tables and need
 * no order of calls.
 */
#include "base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace veloway {

void randomFill(std::span<uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes returns 1 only on success; aborting here keeps unfilled bytes from being used as a
  // key or token.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  randomFill(b);
  return b;
}

std::string randHex(size_t n) { return hexEncode(randomBytes(n)); }

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::string base32Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // Old bits fall off the top of the buffer, and the mask below picks the five that are due:
    // byte 0xFF gives 31 ('7') and leaves three bits.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Zeros fill the last group on the right: the three bits left from 0xFF become 11100, which is
  // 28, so the text is "74".
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::vector<uint8_t>> base32Decode(std::string_view text) {
  // Lengths mod 8 of 1, 3 and 6 cannot come from whole bytes.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return fail("illegal base32 data: bad length");
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return fail("illegal base32 data: bad character");
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Left-over bits (fewer than 8) carry no byte and are ignored, as common
  // decoders do.
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace veloway
