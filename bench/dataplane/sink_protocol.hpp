// What the data-plane benchmark's load client and sink say to each other:
// the mode byte that opens a connection and the byte counts of upload mode.
#pragma once

#include <cstdint>

#include "net_util.hpp"

namespace dpbench {

using namespace benchlib;

inline void putU64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

inline uint64_t getU64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// Modes picked by the first byte a client sends to the sink.
inline constexpr char kEcho = 'E';      // every byte comes back, the mode byte first
inline constexpr char kDownload = 'D';  // the sink writes until the client closes
inline constexpr char kUpload = 'U';    // the sink swallows and reports its count
// Request mode: each request is a size (4 bytes, big endian) and the sink
// answers with that many bytes, as a web server answers for an object.
inline constexpr char kRequests = 'R';
// In upload mode the sink writes its running byte count (8 bytes, big endian)
// each time another this many bytes have arrived.
inline constexpr uint64_t kUploadReportEvery = 1 << 20;

}  // namespace dpbench
