// Small socket helpers shared by the benchmark programs: endpoint parsing,
// the "--listen"/"--threads" options of their servers, and an Asio
// completion token that reports errors as values.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace benchlib {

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

}  // namespace benchlib
