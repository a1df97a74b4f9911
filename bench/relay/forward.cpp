// The baseline of the splice figures: a plain TCP forwarder. Every accepted
// connection gets a connection of its own to --to, and one copy loop per
// direction moves bytes between the two with a 32 KiB buffer, the relay's
// copy size. Prints "PORT <n>" once it listens, then serves until killed.
//
//   rb_forward --to HOST:PORT [--listen HOST:PORT] [--threads N]
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "net_util.hpp"

using namespace benchlib;

namespace {

asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<unsigned char> buf(32 * 1024);
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), use_tuple);
    if (rec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_tuple);
    if (wec) break;
  }
  // No half-close, as in the relay: the end of one direction ends both.
  boost::system::error_code ec;
  from->close(ec);
  to->close(ec);
}

asio::awaitable<void> serve(tcp::socket in, tcp::endpoint target) {
  auto a = std::make_shared<tcp::socket>(std::move(in));
  auto b = std::make_shared<tcp::socket>(a->get_executor());
  if (auto [ec] = co_await b->async_connect(target, use_tuple); ec) co_return;
  a->set_option(tcp::no_delay(true));
  b->set_option(tcp::no_delay(true));
  asio::co_spawn(a->get_executor(), copy(a, b), asio::detached);
  co_await copy(b, a);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    // Each connection on a strand of its own, so that --threads spreads them.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, s] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(strand, serve(std::move(s), target), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseListenArgs(argc, argv);
  std::optional<tcp::endpoint> target;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--to") target = parseEndpoint(argv[i + 1]);
  if (!args || !target) {
    std::fprintf(stderr, "usage: rb_forward --to HOST:PORT [--listen HOST:PORT] [--threads N]\n");
    return 2;
  }
  asio::io_context io(args->threads);
  tcp::acceptor acceptor(io, args->endpoint);
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(acceptor, *target), asio::detached);
  std::vector<std::jthread> extra;
  for (int i = 1; i < args->threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
}
