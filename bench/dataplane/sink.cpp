// The far end of every benchmarked path: one TCP port on loopback, where the
// first byte of a connection picks what it does (see net_util.hpp). Prints
// "PORT <n>" once it listens, then serves until killed.
#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sink_protocol.hpp"

using namespace dpbench;

namespace {

constexpr size_t kBuf = 256 * 1024;

// The mode byte was already read off the socket by serve, so it is written back first. After that,
// the r bytes of each read set the size of the next write.
asio::awaitable<void> echo(tcp::socket s, std::vector<unsigned char> buf) {
  buf[0] = static_cast<unsigned char>(kEcho);
  size_t n = 1;
  for (;;) {
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    if (wec) co_return;
    auto [rec, r] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (rec) co_return;
    n = r;
  }
}

// Never reads from the socket; a failed write, such as after the client closes, is what ends it.
asio::awaitable<void> download(tcp::socket s, std::vector<unsigned char> buf) {
  std::memset(buf.data(), 'x', buf.size());
  for (;;) {
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf), use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> upload(tcp::socket s, std::vector<unsigned char> buf) {
  uint64_t total = 0;
  uint64_t nextReport = kUploadReportEvery;
  unsigned char report[8];
  for (;;) {
    auto [ec, r] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    total += r;
    // With 1,000,000 bytes counted, a read of 100,000 passes the mark at 1,048,576: the report
    // says 1,100,000 and the next mark is 2,097,152. Reading pauses until the report is written.
    if (total >= nextReport) {
      while (nextReport <= total) nextReport += kUploadReportEvery;
      putU64(report, total);
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(report), use_tuple);
      if (wec) co_return;
    }
  }
}

// Answers each 4-byte big-endian size with that many 'o' bytes, so 00 01 00 00 gets 65,536. Sizes
// above kBuf are cut to 262,144, and 0 gets no bytes.
asio::awaitable<void> requests(tcp::socket s, std::vector<unsigned char> buf) {
  std::memset(buf.data(), 'o', buf.size());
  unsigned char size[4];
  for (;;) {
    auto [ec, r] = co_await asio::async_read(s, asio::buffer(size), use_tuple);
    if (ec) co_return;
    // The size_t cast keeps the shift by 24 out of int's sign bit.
    const size_t n = std::min<size_t>(buf.size(), (size_t{size[0]} << 24) | (size[1] << 16) | (size[2] << 8) | size[3]);
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    if (wec) co_return;
  }
}

// Reads exactly one byte, so anything the client sent after it stays for the chosen handler. The
// socket is moved along by value, so the connection closes when the handler returns.
asio::awaitable<void> serve(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::vector<unsigned char> buf(kBuf);
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), 1), use_tuple);
  if (ec) co_return;
  switch (static_cast<char>(buf[0])) {
    case kEcho: co_await echo(std::move(s), std::move(buf)); break;
    case kDownload: co_await download(std::move(s), std::move(buf)); break;
    case kUpload: co_await upload(std::move(s), std::move(buf)); break;
    case kRequests: co_await requests(std::move(s), std::move(buf)); break;
    default: break;
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    // A connection has one operation pending at a time, so it needs no strand even when several
    // threads run io.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parseListenArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "dp_sink: bad --listen\n");
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, args->endpoint);
  // Read back from the acceptor because port 0 lets the system choose one.
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  std::vector<std::jthread> extra;
  // Counts from 1 because the main thread runs io too. The accept loop is spawned before this, so
  // run() finds work and does not return at once.
  for (int i = 1; i < args->threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
}
