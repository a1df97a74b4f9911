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
  auto args = benchlib::parseListenArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "dp_relay: bad --listen\n");
    return 2;
  }
  veloway::server::Options opts;
  opts.host = args->endpoint.address().to_string();
  opts.port = args->endpoint.port();
  opts.threads = args->threads;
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
