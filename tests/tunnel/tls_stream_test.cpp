// The TLS layer of tunnel streams on its own, over a loopback TCP carrier
// that takes each write whole, as the relay WebSocket does.
#include "tunnel/tls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

#include "tunnel/conn_test_io.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/run_on.hpp"
#include "tunnel/secret.hpp"

#include <openssl/ssl.h>

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::runOn;

constexpr std::size_t kMaxWrite = TlsConn::kMaxWrite;

// Counts the writes handed to it, each sent whole; cutAfter makes the next
// write send only that many bytes and then end the connection, as a carrier
// lost in the middle of a record.
class MessageCarrier final : public Conn {
 public:
  explicit MessageCarrier(tcp::socket s) : socket_(std::move(s)) {}
  executor_type get_executor() override { return socket_.get_executor(); }
  bool readReady() override {
    error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }
  int writes = 0;  // touched on the loop only
  std::optional<std::size_t> cutAfter;
  // Small kernel buffers, so that a peer that does not read stalls this
  // side's writes after a few KiB. Call on the loop.
  void shrinkBuffers(int bytes) {
    error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
    socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
  }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    socket_.async_read_some(b, bindHandler(get_executor(), std::move(h)));
  }
  void writeSome(asio::const_buffer b, IoHandler h) override {
    ++writes;
    if (!cutAfter) {
      asio::async_write(socket_, b, bindHandler(get_executor(), std::move(h)));
      return;
    }
    const std::size_t whole = b.size();
    asio::async_write(socket_, asio::buffer(b.data(), std::min(*cutAfter, whole)),
                      bindHandler(get_executor(), [this, whole, h = std::move(h)](error_code ec, std::size_t) mutable {
                        error_code ignored;
                        socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        std::move(h)(ec, whole);
                      }));
  }
  void closeHere() override {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

using testing::handshake;
using testing::readUpTo;
using testing::writeInChunks;

class TlsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    runOn(io, [this]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket a(ex);
      co_await a.async_connect(ln.local_endpoint(), asio::use_awaitable);
      tcp::socket b = co_await ln.async_accept(asio::use_awaitable);
      clientCarrier = std::make_shared<MessageCarrier>(std::move(a));
      serverCarrier = std::make_shared<MessageCarrier>(std::move(b));
    }());
    auto clientCfg = clientTLS(secret);
    auto serverCfg = serverTLS(secret);
    ASSERT_TRUE(clientCfg && serverCfg);
    client = std::make_shared<TlsConn>(clientCarrier, *clientCfg);
    server = std::make_shared<TlsConn>(serverCarrier, *serverCfg);
  }
  void TearDown() override {
    if (client) client->close();
    if (server) server->close();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> a) {
    return asio::co_spawn(io.executor(), std::move(a), asio::use_future);
  }

  void handshakeBoth() {
    auto s = start(handshake(server, asio::ssl::stream_base::server));
    auto c = start(handshake(client, asio::ssl::stream_base::client));
    ASSERT_FALSE(c.get());
    ASSERT_FALSE(s.get());
  }

  IoThread io;
  Secret secret = NewSecret();
  std::shared_ptr<MessageCarrier> clientCarrier, serverCarrier;
  std::shared_ptr<TlsConn> client, server;
};

// Everything one write produces travels as one carrier message: that is
// what keeps a busy stream at one relay message per copy-loop read.
TEST_F(TlsStream, EachWriteLeavesAsOneCarrierMessage) {
  handshakeBoth();
  for (std::size_t size : {std::size_t{1}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}, kMaxWrite,
                           kMaxWrite + 1000}) {
    SCOPED_TRACE(size);
    const std::string data = testing::pattern(size, static_cast<unsigned>(size));
    const std::size_t expect = std::min(size, kMaxWrite);
    auto got = start(readUpTo(server, expect, kMaxWrite, 1));
    auto [written, writes] = runOn(io, [&]() -> asio::awaitable<std::pair<std::size_t, int>> {
      const int before = clientCarrier->writes;
      error_code ec;
      std::size_t n = co_await client->async_write_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      co_return std::pair{ec ? 0 : n, clientCarrier->writes - before};
    }());
    EXPECT_EQ(written, expect);
    EXPECT_EQ(writes, 1);
    auto [bytes, ec] = got.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(bytes == data.substr(0, expect));
  }
}

// The client's last handshake flight waits for what the caller writes right
// away (the stream proof) and leaves with it: a message fewer per new stream.
TEST_F(TlsStream, FirstWriteJoinsTheLastHandshakeFlight) {
  auto s = start(handshake(server, asio::ssl::stream_base::server));
  const std::string proofLike(32, 'p');
  auto writes = runOn(io, [&]() -> asio::awaitable<int> {
    error_code ec;
    co_await client->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return -1;
    co_await asio::async_write(*client, asio::buffer(proofLike), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? -1 : clientCarrier->writes;
  }());
  EXPECT_EQ(writes, 2);  // the hello, then the finish with the data
  ASSERT_FALSE(s.get());
  auto [bytes, ec] = runOn(io, readUpTo(server, proofLike.size(), 64, 2));
  EXPECT_FALSE(ec);
  EXPECT_EQ(bytes, proofLike);
}

TEST_F(TlsStream, BothEndsAgreeOnAES128GCM) {
  handshakeBoth();
  EXPECT_STREQ(SSL_get_cipher_name(client->native_handle()), "TLS_AES_128_GCM_SHA256");
  EXPECT_STREQ(SSL_get_cipher_name(server->native_handle()), "TLS_AES_128_GCM_SHA256");
}

// Both directions at once, with write and read sizes that cut records and
// carrier reads at every possible place.
TEST_F(TlsStream, FullDuplexTransfersArriveIntact) {
  handshakeBoth();
  const std::string up = testing::pattern(3 * 1024 * 1024 + 7, 11);
  const std::string down = testing::pattern(2 * 1024 * 1024 + 13, 12);
  auto upRead = start(readUpTo(server, up.size(), 100 * 1024, 3));
  auto downRead = start(readUpTo(client, down.size(), 70 * 1024, 4));
  auto upWrite = start(writeInChunks(client, up, 150 * 1024, 5));
  auto downWrite = start(writeInChunks(server, down, 40 * 1024, 6));
  EXPECT_FALSE(upWrite.get());
  EXPECT_FALSE(downWrite.get());
  auto [upGot, upEc] = upRead.get();
  auto [downGot, downEc] = downRead.get();
  EXPECT_FALSE(upEc) << upEc.message();
  EXPECT_FALSE(downEc) << downEc.message();
  EXPECT_TRUE(upGot == up);
  EXPECT_TRUE(downGot == down);
}

// A carrier that ends without the peer's close_notify may have cut the data
// short: what arrived whole is delivered, then the read says so.
TEST_F(TlsStream, CarrierEndAfterWholeOrInsideARecordReadsAsTruncated) {
  struct Case {
    const char* name;
    std::optional<std::size_t> cutAfter;  // of the second write; none: the carrier just closes
  };
  for (const Case& c : {Case{"between records", std::nullopt}, Case{"inside a record header", 3},
                        Case{"inside a record body", 200}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    handshakeBoth();
    auto done = runOn(io, [&]() -> asio::awaitable<error_code> {
      error_code ec;
      co_await asio::async_write(*server, asio::buffer(std::string("whole")), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      if (!c.cutAfter) {
        serverCarrier->close();
        co_return error_code();
      }
      serverCarrier->cutAfter = c.cutAfter;
      const std::string more(1000, 'm');
      co_await asio::async_write(*server, asio::buffer(more), asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    }());
    ASSERT_FALSE(done);
    auto [bytes, ec] = runOn(io, readUpTo(client, 1000, 4096, 7));
    EXPECT_EQ(bytes, "whole");
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  }
}

TEST_F(TlsStream, BytesThatAreNotTLSFailTheHandshake) {
  auto s = start(handshake(server, asio::ssl::stream_base::server));
  runOn(io, [&]() -> asio::awaitable<void> {
    error_code ec;
    co_await asio::async_write(*clientCarrier, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")),
                               asio::redirect_error(asio::use_awaitable, ec));
  }());
  ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  error_code ec = s.get();
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
}

// Closing from another thread ends a read that waits for the peer.
TEST_F(TlsStream, CloseEndsAWaitingRead) {
  handshakeBoth();
  auto r = start(readUpTo(server, 10, 10, 8));
  std::this_thread::sleep_for(50ms);
  server->close();
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto [bytes, ec] = r.get();
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(ec);
}

// What a hostile carrier may bring instead of TLS records, written straight
// to the victim's carrier: each must end the victim's handshake or read with
// an error, promptly and without the carrier's help.
struct Hostile {
  const char* name;
  bool afterHandshake;
  bool victimIsClient;
  std::string bytes;
  bool thenClose = false;  // the carrier ends right after the bytes
};

std::string bytesOf(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(TlsStream, HostileCarrierBytesEndTheStreamWithAnError) {
  const Hostile cases[] = {
      {"garbage before the handshake, host", false, false, "SSH-2.0-OpenSSH_9.2\r\n" + std::string(300, 'x')},
      {"garbage before the handshake, partner", false, true, "HTTP/1.1 200 OK\r\n\r\n" + std::string(300, 'x')},
      {"alert before the handshake, host", false, false, bytesOf({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28})},
      {"alert before the handshake, partner", false, true, bytesOf({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28})},
      {"over-long record length before the handshake", false, false,
       bytesOf({0x16, 0x03, 0x01, 0xff, 0xff}) + std::string(1000, 'a')},
      // One empty record is skipped (the setup limits bound the wait); a run
      // of them is refused rather than read for ever.
      {"zero-length records before the handshake", false, false, [] {
         std::string run;
         for (int i = 0; i < 40; ++i) run += bytesOf({0x16, 0x03, 0x01, 0x00, 0x00});
         return run;
       }()},
      {"truncated record before the handshake", false, false, bytesOf({0x16, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00}),
       true},
      {"over-long record length", true, false, bytesOf({0x17, 0x03, 0x03, 0x48, 0x01}) + std::string(1000, 'a')},
      {"zero-length record", true, false, bytesOf({0x17, 0x03, 0x03, 0x00, 0x00})},
      {"zero-length record, partner", true, true, bytesOf({0x17, 0x03, 0x03, 0x00, 0x00})},
      {"plain alert after the handshake", true, false, bytesOf({0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28})},
      {"record of garbage", true, true, bytesOf({0x17, 0x03, 0x03, 0x00, 0x40}) + std::string(0x40, 'g')},
      {"carrier closes mid-record", true, false, bytesOf({0x17, 0x03, 0x03, 0x01, 0x00}) + std::string(100, 'g'),
       true},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.afterHandshake) handshakeBoth();
    auto victim = c.victimIsClient ? client : server;
    auto attacker = c.victimIsClient ? serverCarrier : clientCarrier;
    std::future<error_code> outcome;
    if (c.afterHandshake) {
      outcome = start([](std::shared_ptr<TlsConn> v) -> asio::awaitable<error_code> {
        auto [bytes, ec] = co_await readUpTo(v, 1, 64, 1);
        co_return bytes.empty() ? ec : error_code();
      }(victim));
    } else {
      outcome = start(handshake(victim, c.victimIsClient ? asio::ssl::stream_base::client : asio::ssl::stream_base::server));
    }
    runOn(io, [&]() -> asio::awaitable<void> {
      error_code ec;
      co_await asio::async_write(*attacker, asio::buffer(c.bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (c.thenClose) attacker->close();
    }());
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
  }
}

// The attacker's side: asks for many key updates, each with a byte of data
// so that the victim's reads go on, and hands them to the carrier at once.
asio::awaitable<error_code> askForKeyUpdates(std::shared_ptr<TlsConn> c, int n) {
  SSL* ssl = c->native_handle();
  for (int i = 0; i < n; ++i) {
    std::size_t written = 0;
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_write_ex(ssl, "k", 1, &written) != 1) {
      co_return error_code(asio::error::fault);
    }
  }
  error_code ec;
  co_await asio::async_write(*c, asio::buffer("k", 1), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A peer that knows the secret asks for key updates without end and never
// reads the answers: the victim must stop taking its records rather than
// queue answers without bound. Small bounds keep the test short; the
// defaults work the same way at a pooled block.
TEST_F(TlsStream, KeyUpdateFloodFromAPeerThatDoesNotReadKeepsTheBacklogBounded) {
  constexpr std::size_t kPause = 16 * 1024, kLimit = 64 * 1024;
  handshakeBoth();
  std::atomic<std::size_t> victimGot{0};
  runOn(io, [&]() -> asio::awaitable<void> {
    clientCarrier->shrinkBuffers(4096);
    serverCarrier->shrinkBuffers(4096);
    server->setOutBounds(kPause, kLimit);
    co_return;
  }());
  auto victimRead = start([](std::shared_ptr<TlsConn> v, std::atomic<std::size_t>* got) -> asio::awaitable<error_code> {
    char buf[4096];
    error_code ec;
    while (!ec) *got += co_await v->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }(server, &victimGot));
  const long rssBefore = residentKiB();
  constexpr int kPerRound = 500;
  std::size_t peak = 0;
  int sent = 0;
  bool stalled = false;
  // Without a bound the victim would queue about 27 bytes per update: over
  // 200 KiB for all rounds.
  for (int round = 0; round < 16 && !stalled; ++round) {
    auto flood = start(askForKeyUpdates(client, kPerRound));
    // Stalled: the attacker's write does not finish while the victim takes
    // nothing more for a second.
    std::size_t seen = victimGot;
    auto quietSince = std::chrono::steady_clock::now();
    while (flood.wait_for(100ms) != std::future_status::ready) {
      if (victimGot != seen) {
        seen = victimGot;
        quietSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quietSince > 1s) {
        stalled = true;
        break;
      }
    }
    if (!stalled) {
      ASSERT_FALSE(flood.get());
      sent += kPerRound;
    }
    peak = std::max(peak, runOn(io, [&]() -> asio::awaitable<std::size_t> { co_return server->outBacklog(); }()));
  }
  const long grownKiB = residentKiB() - rssBefore;
  std::cout << "[ figure ] key updates sent " << sent << ", victim took " << victimGot << ", peak backlog "
            << peak / 1024 << " KiB (limit " << kLimit / 1024 << "), RSS growth " << grownKiB << " KiB\n";
  EXPECT_TRUE(stalled) << "the victim kept taking records from a peer that does not read";
  EXPECT_LE(peak, kLimit);
#if !defined(__SANITIZE_ADDRESS__)
  // ASan holds freed memory in quarantine, so resident size says nothing there.
  EXPECT_LT(grownKiB, 8 * 1024);
#endif
  client->close();
  server->close();
  ASSERT_EQ(victimRead.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace veloway::tunnel
