// A user-space delay line for the benchmark: a TCP forwarder that holds
// every chunk it reads for a set time before passing it on, in each
// direction of each connection, so a peer behind it looks that far away.
// Timers only: no root and no netem needed. Prints "PORT <n>".
//
//   dp_delay --target HOST:PORT --delay-ms N [--listen HOST:PORT]
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "net_util.hpp"
#include "stop_signal.hpp"

using namespace benchlib;

namespace {

using Duration = Clock::duration;

// Bytes in flight per direction before reading pauses: enough for any
// benchmark's latency test, and a bound on memory for its bulk tests.
constexpr std::size_t kMaxInFlight = 8 << 20;

struct Chunk {
  Clock::time_point due;
  std::vector<unsigned char> bytes;
};

// One direction: a reader stamps what it reads, a writer sends each chunk
// once its time has come.
struct Line {
  explicit Line(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::deque<Chunk> queue;
  std::size_t inFlight = 0;
  bool readerDone = false;
  asio::steady_timer wake;  // cancelled when the queue or the reader changes
};

asio::awaitable<void> readSide(tcp::socket& from, std::shared_ptr<Line> line, Duration delay) {
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    while (line->inFlight > kMaxInFlight) co_await line->wake.async_wait(use_tuple);
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    line->queue.push_back({Clock::now() + delay, {buf.begin(), buf.begin() + static_cast<long>(n)}});
    line->inFlight += n;
    line->wake.cancel();
  }
  line->readerDone = true;
  line->wake.cancel();
}

asio::awaitable<void> writeSide(tcp::socket& to, std::shared_ptr<Line> line) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer due(ex);
  for (;;) {
    if (line->queue.empty()) {
      if (line->readerDone) break;
      line->wake.expires_at(Clock::time_point::max());
      co_await line->wake.async_wait(use_tuple);
      continue;
    }
    due.expires_at(line->queue.front().due);
    co_await due.async_wait(use_tuple);
    if (line->queue.empty()) continue;  // the connection ended meanwhile
    Chunk c = std::move(line->queue.front());
    line->queue.pop_front();
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(c.bytes), use_tuple);
    line->inFlight -= c.bytes.size();
    line->wake.cancel();
    if (ec) break;
  }
}

asio::awaitable<void> forward(tcp::socket client, tcp::endpoint target, Duration delay) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket server(ex);
  if (auto [ec] = co_await server.async_connect(target, use_tuple); ec) co_return;
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  auto up = std::make_shared<Line>(ex), down = std::make_shared<Line>(ex);
  int running = 4, writersEnded = 0;
  auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  auto run = [&](asio::awaitable<void> a, bool writer) {
    asio::co_spawn(ex, std::move(a), [&running, &writersEnded, writer, done](std::exception_ptr) {
      --running;
      if (writer) ++writersEnded;
      done->cancel();
    });
  };
  run(readSide(client, up, delay), false);
  run(writeSide(server, up), true);
  run(readSide(server, down, delay), false);
  run(writeSide(client, down), true);
  // No half-close: once one direction has delivered its last byte (or
  // failed), the connection ends, as on the tunnel's paths.
  bool closed = false;
  while (running > 0) {
    co_await done->async_wait(use_tuple);
    done->expires_at(Clock::time_point::max());
    if (writersEnded > 0 && !closed) {
      closed = true;
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
      up->readerDone = down->readerDone = true;
      up->queue.clear();
      down->queue.clear();
      up->wake.cancel();
      down->wake.cancel();
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& ln, tcp::endpoint target, Duration delay) {
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(ln.get_executor(), forward(std::move(s), target, delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dpbench::blockStopSignals();
  std::optional<tcp::endpoint> target;
  double delayMs = -1;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--target") target = parseEndpoint(v);
    else if (a == "--delay-ms") delayMs = std::stod(v);
    else if (a == "--listen") listen = v;
  }
  auto at = parseEndpoint(listen);
  if (!target || !at || delayMs < 0) {
    std::fprintf(stderr, "usage: dp_delay --target HOST:PORT --delay-ms N [--listen HOST:PORT]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor ln(io, *at);
  const auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(delayMs));
  asio::co_spawn(io, acceptLoop(ln, *target, delay), asio::detached);
  std::printf("PORT %u\n", static_cast<unsigned>(ln.local_endpoint().port()));
  std::fflush(stdout);
  std::thread loop([&] { io.run(); });
  dpbench::untilStopped(std::chrono::milliseconds(1000), [] {});
  asio::post(io, [&] { ln.close(); });
  io.stop();
  loop.join();
}
