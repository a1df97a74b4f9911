// veloway-relay: the relay server as a program of its own, for hosts that
// run their own relay (directly or behind a TLS-terminating reverse proxy).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd_limit.hpp"
#include "server/server.hpp"

namespace {

// Printed to stdout when asked for and to stderr after bad arguments. The address and thread
// defaults it quotes repeat the initialisers in Args, so change them together.
constexpr const char* kUsage =
    "usage: veloway-relay [--listen HOST:PORT] [--threads N] [--idle-timeout S]\n"
    "                     [--request-timeout S] [--close-grace S]\n"
    "\n"
    "Serves the Veloway relay protocol (room API under /api/v1/rooms/, /health,\n"
    "the hint channel /ws and the stream endpoints under /ws/relay/).\n"
    "\n"
    "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8080);\n"
    "                       an IPv6 host goes in brackets: [::1]:8080\n"
    "  --threads N          I/O threads (default 1)\n"
    "  --idle-timeout S     seconds a keep-alive connection may wait for its next\n"
    "                       request (default 20; clients poll far more often)\n"
    "  --request-timeout S  seconds a request may take from its first byte through\n"
    "                       its headers, its body and the answer (default 10)\n"
    "  --close-grace S      seconds a stream socket's closing handshake may take\n"
    "                       before the socket is cut (default 2)\n"
    "  --help               print this help\n"
    "\n"
    "Seconds may have decimals (0.5). The relay raises its open-file limit to the\n"
    "hard limit at start; each idle stream holds two sockets, and when descriptors\n"
    "run out the relay first cuts the connections that wait longest for a request.\n";

struct Args {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  int threads = 1;
  veloway::server::Timing timing{};
};

// A positive number of seconds, at most an hour.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Written as !(v >= 0.001) so that "nan", which from_chars accepts, is refused too: every
  // comparison with NaN is false. The lower bound also keeps the result from being cut to 0 ms
  // below.
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0.001) || v > 3600) return std::nullopt;
  // Fractions of a millisecond are dropped: "0.5" gives 500 ms, "0.0015" gives 1 ms.
  return std::chrono::milliseconds(static_cast<long>(v * 1000));
}

std::optional<long> parseNumber(std::string_view s, long max) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number from 0 to max; empty text, "80x" and values too large for a
  // long all fail.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

bool parseListen(std::string_view s, Args& a) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". The
  // caller's Args change only once everything has been accepted.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  auto port = parseNumber(s.substr(colon + 1), 65535);
  if (!port) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host without brackets is ambiguous: "::1:8080" could be an address alone or an
    // address and a port.
    return false;
  }
  // ":8080" therefore listens on all IPv4 interfaces, unlike the loopback default used when
  // --listen is absent.
  if (host.empty()) host = "0.0.0.0";
  // Only this name is mapped to an address here; other host text is passed on as written.
  if (host == "localhost") host = "127.0.0.1";
  a.host = std::string(host);
  a.port = static_cast<uint16_t>(*port);
  return true;
}

// The flag `arg` names (bare or as "--flag=value") and the limit it sets.
std::optional<std::pair<std::string_view, std::chrono::milliseconds*>> durationFlag(std::string_view arg,
                                                                                     veloway::server::Timing& t) {
  // The pointers lead into the caller's Timing, so the result must not outlive it.
  const std::pair<std::string_view, std::chrono::milliseconds*> flags[] = {
      {"--idle-timeout", &t.idleTimeout},
      {"--request-timeout", &t.requestTimeout},
      {"--close-grace", &t.closeGrace},
  };
  for (const auto& f : flags) {
    // After the name only the end or '=' may follow, so "--idle-timeoutx" matches nothing and ends
    // up as an unknown argument.
    if (arg == f.first || (arg.starts_with(f.first) && arg.substr(f.first.size()).starts_with("="))) return f;
  }
  return std::nullopt;
}

// 0: run, 1: help asked, 2: bad arguments.
int parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    // Fills value from the next argument, advancing i past it, or from the text after '='. False
    // means that the value is missing or that arg merely begins with the name.
    auto takeValue = [&](std::string_view name) -> bool {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      }
      if (arg.starts_with(std::string(name) + "=")) {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    // Help wins over whatever follows it, but a bad argument before it has already returned 2.
    if (arg == "--help" || arg == "-h" || arg == "-help") return 1;
    // The prefix test only picks the branch; takeValue then checks the exact name, so
    // "--listening" is still refused.
    if (arg.starts_with("--listen") || arg.starts_with("-listen")) {
      if (!takeValue(arg.starts_with("--") ? "--listen" : "-listen") || !parseListen(value, a)) return 2;
    } else if (arg.starts_with("--threads")) {
      if (!takeValue("--threads")) return 2;
      auto n = parseNumber(value, 64);
      // parseNumber lets 0 through, so the lower bound is checked here.
      if (!n || *n < 1) return 2;
      a.threads = static_cast<int>(*n);
    } else if (auto limit = durationFlag(arg, a.timing)) {
      // takeValue needs the bare flag name, since arg may still carry "=value".
      if (!takeValue(limit->first)) return 2;
      auto d = parseSeconds(value);
      if (!d) return 2;
      *limit->second = *d;
    } else {
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  switch (parseArgs(argc, argv, args)) {
    case 1:
      std::fputs(kUsage, stdout);
      return 0;
    case 2:
      std::fputs(kUsage, stderr);
      return 2;
    default:
      break;
  }
  // Otherwise writing to a socket whose peer has gone could kill the whole process; with the
  // signal ignored, the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any socket is open: a relay holds one per client.
  if (auto raised = veloway::raiseDescriptorLimit(); !raised) {
    // Not fatal: the relay goes on with the limit it has.
    std::fprintf(stderr, "veloway-relay: %s\n", raised.error().message().c_str());
  }

  // Signals are waited for before the server's threads start, so that they
  // are delivered to this io_context and not to the default action.
  boost::asio::io_context signals;
  boost::asio::signal_set set(signals, SIGINT, SIGTERM);

  veloway::server::Options opts;
  opts.host = args.host;
  opts.port = args.port;
  opts.threads = args.threads;
  opts.timing = args.timing;
  auto srv = veloway::server::Server::Start(opts);
  if (!srv) {
    std::fprintf(stderr, "veloway-relay: %s\n", srv.error().message().c_str());
    return 1;
  }
  // std::endl flushes, so a program reading this through a pipe gets the URL at once.
  std::cout << (*srv)->URL() << std::endl;

  // Runs on the main thread, inside signals.run(). The wait is not renewed, so once Close returns
  // the context has no work left and run() returns. A further signal during Close is caught by the
  // set and does not end the process.
  set.async_wait([&](boost::system::error_code, int) { (*srv)->Close(); });
  signals.run();
  return 0;
}
