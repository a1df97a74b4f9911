// The relay of the benchmark's tunnel path: the application's own relay
// server as a process of its own. Prints "PORT <n>", serves until stopped.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net_util.hpp"
#include "server/server.hpp"
#include "stop_signal.hpp"

int main(int argc, char** argv) {
  dpbench::blockStopSignals();
  std::string listen = "127.0.0.1:0";
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") listen = argv[i + 1];
    else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
  }
  auto ep = dpbench::parseEndpoint(listen);
  if (!ep) {
    std::fprintf(stderr, "dp_relay: bad --listen %s\n", listen.c_str());
    return 2;
  }
  veloway::server::Options opts;
  opts.host = ep->address().to_string();
  opts.port = ep->port();
  opts.threads = threads;
  auto server = veloway::server::Server::Start(std::move(opts));
  if (!server) {
    std::fprintf(stderr, "dp_relay: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  dpbench::untilStopped(std::chrono::milliseconds(1000), [] {});
  (*server)->Close();
}
