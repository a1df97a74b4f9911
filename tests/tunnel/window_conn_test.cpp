// The per-stream window between the two ends on its own: pinned TLS over a
// loopback TCP carrier, the ALPN agreement, the flow of bytes both ways, a
// receiver that stops reading, and a peer that breaks the framing.
#include "tunnel/window_conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <random>
#include <string>

#include "tunnel/conn_test_io.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/run_on.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/tls_stream.hpp"

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using testing::runOn;
using namespace std::chrono_literals;

constexpr std::size_t kWindow = WindowConn::kWindow;

using testing::handshake;
using testing::readUpTo;
using testing::writeInChunks;

// Writes data in pieces of one size; written counts what completed.
asio::awaitable<error_code> writeInPieces(std::shared_ptr<Conn> c, std::string data, std::size_t piece,
                                          std::atomic<std::size_t>* written) {
  error_code ec;
  for (std::size_t at = 0; at < data.size() && !ec; at += piece) {
    co_await asio::async_write(*c, asio::buffer(data.data() + at, std::min(piece, data.size() - at)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) *written = std::min(at + piece, data.size());
  }
  co_return ec;
}

// Writes all of data, then reads n bytes.
asio::awaitable<std::pair<std::string, error_code>> writeThenRead(std::shared_ptr<Conn> c, std::string data,
                                                                  std::size_t n) {
  error_code ec = co_await writeInChunks(c, std::move(data), 64 * 1024, 12);
  if (ec) co_return std::pair{std::string(), ec};
  co_return co_await readUpTo(c, n, 64 * 1024, 13);
}

// A partner's TLS client and a host's TLS server over loopback TCP, each
// offering (or not) the windowed framing.
class Window : public ::testing::Test {
 protected:
  void connect(bool clientOffers, bool serverAccepts) {
    auto clientCfg = clientTLS(secret);
    auto serverCfg = serverTLS(secret);
    ASSERT_TRUE(clientCfg && serverCfg);
    if (clientOffers) ASSERT_TRUE(offerWindow(**clientCfg));
    if (serverAccepts) ASSERT_TRUE(acceptWindow(**serverCfg));
    runOn(io, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket a(ex);
      co_await a.async_connect(ln.local_endpoint(), asio::use_awaitable);
      tcp::socket b = co_await ln.async_accept(asio::use_awaitable);
      clientTls = std::make_shared<TlsConn>(std::make_shared<TcpConn>(std::move(a)), *clientCfg);
      serverTls = std::make_shared<TlsConn>(std::make_shared<TcpConn>(std::move(b)), *serverCfg);
    }());
    auto s = start(handshake(serverTls, asio::ssl::stream_base::server));
    auto c = start(handshake(clientTls, asio::ssl::stream_base::client));
    ASSERT_FALSE(c.get());
    ASSERT_FALSE(s.get());
  }

  // Both ends agreed, each wrapped in its window; the client's window grows
  // within clientBudget when there is one.
  void connectWindowed(std::shared_ptr<WindowBudget> clientBudget = nullptr) {
    connect(true, true);
    runOn(io, [&]() -> asio::awaitable<void> {
      client = std::make_shared<WindowConn>(clientTls, clientBudget);
      server = std::make_shared<WindowConn>(serverTls);
      co_return;
    }());
  }

  void TearDown() override {
    for (std::shared_ptr<Conn> c : {std::shared_ptr<Conn>(client), std::shared_ptr<Conn>(server),
                                    std::shared_ptr<Conn>(clientTls), std::shared_ptr<Conn>(serverTls)}) {
      if (c) c->close();
    }
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(io.executor(), std::move(a), asio::use_future);
  }

  template <class F>
  auto onLoop(F f) {
    return runOn(io, [&]() -> asio::awaitable<decltype(f())> { co_return f(); }());
  }

  IoThread io;
  Secret secret = NewSecret();
  std::shared_ptr<TlsConn> clientTls, serverTls;
  std::shared_ptr<WindowConn> client, server;
};

// Only when the partner offers it and the host selects it; any other pair
// still completes its handshake, without ALPN.
TEST_F(Window, AgreedOnlyWhenBothEndsHaveIt) {
  struct Case {
    bool offers, accepts, agreed;
  };
  for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                        Case{false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "offers " << c.offers << " accepts " << c.accepts);
    connect(c.offers, c.accepts);
    EXPECT_EQ(onLoop([&] { return windowAgreed(clientTls->native_handle()); }), c.agreed);
    EXPECT_EQ(onLoop([&] { return windowAgreed(serverTls->native_handle()); }), c.agreed);
    clientTls->close();
    serverTls->close();
  }
}

// Many windows' worth each way at once, in writes and reads of every size:
// every byte arrives, in order, and the grants keep both senders going.
TEST_F(Window, CarriesBothWaysFarBeyondOneWindow) {
  connectWindowed();
  const std::size_t size = 12 * kWindow + 12345;
  const std::string up = testing::pattern(size, 1), down = testing::pattern(size, 2);
  auto gotUp = start(readUpTo(server, size, 3 * kWindow / 2, 3));
  auto gotDown = start(readUpTo(client, size, 700, 4));
  auto wroteUp = start(writeInChunks(client, up, 2 * TlsConn::kMaxWrite, 5));
  auto wroteDown = start(writeInChunks(server, down, 5000, 6));
  EXPECT_FALSE(wroteUp.get());
  EXPECT_FALSE(wroteDown.get());
  auto [u, uec] = gotUp.get();
  auto [d, dec] = gotDown.get();
  EXPECT_FALSE(uec) << uec.message();
  EXPECT_FALSE(dec) << dec.message();
  EXPECT_TRUE(u == up);
  EXPECT_TRUE(d == down);
}

// A receiver whose local side takes nothing: the sender stops after exactly
// one window, the receiver holds no more than that, and once the reader
// comes back the rest follows intact.
TEST_F(Window, SenderStopsAtTheWindowOfAReceiverThatDoesNotRead) {
  connectWindowed();
  const std::size_t size = 6 * kWindow;
  const std::string data = testing::pattern(size, 7);
  // Writes of a quarter window each, so that the count of completed writes
  // tells where the sender stopped.
  std::atomic<std::size_t> written{0};
  auto wrote = start(writeInPieces(server, data, kWindow / 4, &written));
  ASSERT_TRUE(testing::eventually([&] { return onLoop([&] { return client->buffered(); }) == kWindow; }, 20000));
  EXPECT_EQ(written.load(), kWindow);
  EXPECT_EQ(onLoop([&] { return server->credit(); }), 0u);
  // Nothing more trickles in while it waits.
  EXPECT_FALSE(testing::eventually([&] { return onLoop([&] { return client->buffered(); }) > kWindow; }, 300));
  EXPECT_EQ(written.load(), kWindow);

  auto [got, ec] = start(readUpTo(client, size, 64 * 1024, 9)).get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(wrote.get());
}

// The window frames still flow while the side that should grant them is
// busy writing into its own stalled window: both ends write a lot before
// either reads, and neither waits for the other for ever.
TEST_F(Window, BothEndsWritingBeforeReadingDoNotDeadlock) {
  connectWindowed();
  const std::size_t size = 4 * kWindow;
  const std::string a = testing::pattern(size, 10), b = testing::pattern(size, 11);
  auto clientSide = start(writeThenRead(client, a, size));
  auto serverSide = start(readUpTo(server, size, 64 * 1024, 14));
  auto serverWrites = start(writeInChunks(server, b, 64 * 1024, 15));
  auto [fromServer, cec] = clientSide.get();
  auto [fromClient, sec] = serverSide.get();
  EXPECT_FALSE(cec) << cec.message();
  EXPECT_FALSE(sec) << sec.message();
  EXPECT_TRUE(fromServer == b);
  EXPECT_TRUE(fromClient == a);
  EXPECT_FALSE(serverWrites.get());
}

// Reads n bytes in pieces of `piece`, pausing after each.
asio::awaitable<std::pair<std::string, error_code>> readSlowly(std::shared_ptr<Conn> c, std::size_t n,
                                                               std::size_t piece, std::chrono::milliseconds pause) {
  auto ex = co_await asio::this_coro::executor;
  std::string got;
  error_code ec;
  while (got.size() < n && !ec) {
    auto [part, partEc] = co_await readUpTo(c, std::min(piece, n - got.size()), piece, 30);
    got += part;
    ec = partEc;
    asio::steady_timer t(ex, pause);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::pair{got, ec};
}

// The receive window grows for a local side that takes whole windows as
// fast as they come, as far as the stream's and the session's limits
// allow, and not for one that reads slowly; what a window held goes back to
// the session when its stream ends.
TEST_F(Window, GrowsForAReaderThatKeepsUpWithinItsLimits) {
  struct Case {
    const char* what;
    std::size_t budget;
    bool slowReader;
    std::size_t grownTo;
  };
  const Case cases[] = {
      {"a reader that keeps up grows to the most", WindowBudget::kTotal, false, WindowConn::kMostWindow},
      {"the session's budget stops it part way", kWindow + kWindow / 2, false, kWindow + kWindow / 2},
      {"a slow reader stays at the start", WindowBudget::kTotal, true, kWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = std::make_shared<WindowBudget>(c.budget);
    connectWindowed(budget);
    const std::size_t size = c.slowReader ? 4 * kWindow : 4 * WindowConn::kMostWindow;
    const std::string data = testing::pattern(size, 31);
    auto wrote = start(writeInChunks(server, data, TlsConn::kMaxWrite, 32));
    auto [got, ec] = c.slowReader ? start(readSlowly(client, size, 16 * 1024, 5ms)).get()
                                  : start(readUpTo(client, size, 256 * 1024, 33)).get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(wrote.get());
    EXPECT_EQ(onLoop([&] { return client->window(); }), c.grownTo);
    EXPECT_EQ(budget->held(), c.grownTo);
    // The sender was never given more than the grown window.
    EXPECT_LE(onLoop([&] { return server->credit(); }), c.grownTo);

    client->close();
    client.reset();
    EXPECT_TRUE(testing::eventually([&] { return budget->held() == 0; }, 10000));
    server->close();
    server.reset();
  }
}

// A write that waits for credit ends with the connection instead of waiting
// for ever.
TEST_F(Window, WriteWaitingForCreditEndsWithTheConnection) {
  connectWindowed();
  std::atomic<std::size_t> written{0};
  auto wrote = start(writeInPieces(server, testing::pattern(2 * kWindow, 16), kWindow / 4, &written));
  ASSERT_TRUE(testing::eventually([&] { return written.load() == kWindow; }, 20000));
  server->close();
  EXPECT_TRUE(wrote.get());
}

// A peer that breaks the framing, sending raw frames through the pinned TLS:
// the windowed end ends the stream (its read fails, the carrier closes).
TEST_F(Window, BrokenFramingEndsTheStream) {
  auto frame = [](std::uint8_t type, std::size_t value, std::size_t payload = 0) {
    auto h = WindowConn::head(type, value);
    return std::string(h.begin(), h.end()) + std::string(payload, 'x');
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"data beyond the window", frame(WindowConn::kData, kWindow + 1, kWindow + 1)},
      {"data beyond what is left of it",
       frame(WindowConn::kData, kWindow / 2 + 1, kWindow / 2 + 1) + frame(WindowConn::kData, kWindow / 2, kWindow / 2)},
      {"empty data frame", frame(WindowConn::kData, 0)},
      {"unknown frame type", frame(7, 10, 10)},
      {"empty grant", frame(WindowConn::kGrant, 0)},
      {"grants past any sane credit", frame(WindowConn::kGrant, (1u << 24) - 1) + frame(WindowConn::kGrant, (1u << 24) - 1) +
                                          frame(WindowConn::kGrant, (1u << 24) - 1) + frame(WindowConn::kGrant, (1u << 24) - 1) +
                                          frame(WindowConn::kGrant, (1u << 24) - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    connect(true, true);
    client = onLoop([&] { return std::make_shared<WindowConn>(clientTls); });
    // The windowed end reads its carrier by itself; its local side reads only
    // afterwards, so that no grant of its own makes room for the excess.
    // (The write may fail part way: the stream ends under it.)
    start(writeInChunks(serverTls, c.bytes, TlsConn::kMaxWrite, 19)).get();
    // The misbehaving peer sees its stream end.
    auto [rest, peerEc] = start(readUpTo(serverTls, 1, 1, 20)).get();
    EXPECT_TRUE(peerEc);
    // Nothing of it reaches the local side, not even the valid frames
    // before the fault, and the stream takes no more writes.
    auto [bytes, ec] = start(readUpTo(client, 2 * kWindow, 64 * 1024, 18)).get();
    EXPECT_EQ(ec, boost::system::errc::protocol_error) << ec.message();
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_TRUE(start(writeInChunks(client, "more", 4, 21)).get());
    client.reset();
  }
}

// An end without the framing reads exactly what the windowed end sends as
// frames: the head, then the payload, with the length of the write.
TEST_F(Window, FramesAreAHeadAndThePayload) {
  connect(true, true);
  client = onLoop([&] { return std::make_shared<WindowConn>(clientTls); });
  const std::string data = testing::pattern(1000, 22);
  auto wrote = runOn(io, [&]() -> asio::awaitable<error_code> {
    error_code ec;
    co_await asio::async_write(*client, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }());
  ASSERT_FALSE(wrote);
  auto [bytes, ec] = start(readUpTo(serverTls, WindowConn::kHeadSize + data.size(), 4096, 24)).get();
  ASSERT_FALSE(ec) << ec.message();
  const auto head = WindowConn::head(WindowConn::kData, data.size());
  EXPECT_EQ(bytes.substr(0, WindowConn::kHeadSize), std::string(head.begin(), head.end()));
  EXPECT_TRUE(bytes.substr(WindowConn::kHeadSize) == data);
}

}  // namespace
}  // namespace veloway::tunnel
