// Small socket helpers shared by the benchmark's sink and load client.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace dpbench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Completion token that reports errors as values instead of exceptions.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "127.0.0.1:8080" -> endpoint; nothing for anything else.
inline std::optional<tcp::endpoint> parseEndpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto digits = text.substr(colon + 1);
  auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (err != std::errc() || p != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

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

// "--listen HOST:PORT" (default 127.0.0.1:0) and "--threads N" of the
// benchmark's servers; nothing when the address does not parse.
struct ListenArgs {
  tcp::endpoint endpoint;
  int threads = 1;
};

inline std::optional<ListenArgs> parseListenArgs(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  ListenArgs out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--threads") out.threads = std::max(1, std::atoi(argv[i + 1]));
  }
  auto ep = parseEndpoint(listen);
  if (!ep) return std::nullopt;
  out.endpoint = *ep;
  return out;
}

// Modes picked by the first byte a client sends to the sink.
inline constexpr char kEcho = 'E';      // every byte comes back, the mode byte first
inline constexpr char kDownload = 'D';  // the sink writes until the client closes
inline constexpr char kUpload = 'U';    // the sink swallows and reports its count
// In upload mode the sink writes its running byte count (8 bytes, big endian)
// each time another this many bytes have arrived.
inline constexpr uint64_t kUploadReportEvery = 1 << 20;

}  // namespace dpbench
