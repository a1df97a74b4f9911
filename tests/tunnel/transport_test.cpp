// The transport pieces both tunnel ends are built from: relay addresses, the
// connection set, the two-way copy and the relay WebSocket as a byte stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "tunnel/conn_set.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/pipe.hpp"
#include "tunnel/run_on.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/ws_base.hpp"
#include "tunnel/ws_dial.hpp"
#include "tunnel/ws_stream.hpp"
#include "tunnel/ws_test_server.hpp"
#include "support/tls_identity.hpp"

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::Fd;
using testing::runOn;

// ---- relay addresses ----

TEST(WSBase, MapsRelayAddresses) {
  // The scheme is mapped from https to wss and from http to ws, an address without a scheme gets
  // ws, and trailing slashes go however many there are. Host and port pass through unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://relay.example.org", "wss://relay.example.org"},
      {"https://relay.example.org/", "wss://relay.example.org"},
      {"https://relay.example.org//", "wss://relay.example.org"},
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787"},
      {"http://127.0.0.1:8787/", "ws://127.0.0.1:8787"},
      {"relay.example.org:9000", "ws://relay.example.org:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(WSBase(c.in), c.want) << c.in;
  // Callers append a path that starts with its own slash, so a slash left on the base would give a
  // double one here.
  EXPECT_EQ(WSBase("https://relay.example.org/") + "/ws/relay/provider?key=" + queryEscape("ABCD-EFGH"),
            "wss://relay.example.org/ws/relay/provider?key=ABCD-EFGH");
}

TEST(WSBase, EscapesQueryValues) {
  EXPECT_EQ(queryEscape("ABCD-EFGH"), "ABCD-EFGH");
  // A space becomes a plus, so a literal plus has to become %2B or the two could not be told
  // apart. Unescaped, the ampersand and the equals sign would start a new parameter.
  EXPECT_EQ(queryEscape("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
}

// ---- connection set and two-way copy over loopback TCP ----

struct TcpPair {
  std::shared_ptr<TcpConn> conn;  // on the loop
  Fd peer;                        // the test's end
};

// Makes one connected loopback pair on the calling thread. The kernel completes the connection
// from the listen backlog, so connecting before accept4 does not deadlock. The listener closes on
// return, which leaves the accepted connection open.
TcpPair tcpPair(IoThread& io) {
  Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back for
  // the connect.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ln.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ln.get(), 1);
  socklen_t len = sizeof a;
  ::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&a), &len);
  Fd peer = testing::connectLoopback(ntohs(a.sin_port));
  int fd = ::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC);
  asio::ip::tcp::socket s(io.executor());
  // From here the asio socket owns the descriptor and closes it; until this call it is a bare int.
  s.assign(asio::ip::tcp::v4(), fd);
  return {std::make_shared<TcpConn>(std::move(s)), std::move(peer)};
}

bool peerSeesEnd(Fd& peer) { return testing::readUntilEnd(peer.get()); }

TEST(ConnSet, CloseAllClosesMembersAndEveryLaterAdd) {
  // Declared first and so destroyed last: the sockets below use its loop and must go before it.
  IoThread io;
  connSet set;
  auto a = tcpPair(io), b = tcpPair(io), late = tcpPair(io);
  ASSERT_TRUE(set.add(a.conn));
  ASSERT_TRUE(set.add(b.conn));
  EXPECT_EQ(set.size(), 2u);
  set.closeAll();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(peerSeesEnd(a.peer));
  EXPECT_TRUE(peerSeesEnd(b.peer));
  // Once closeAll has run, add refuses the connection and also closes it, so a connection that
  // arrives during shutdown is not left open by a caller that just gives up.
  EXPECT_FALSE(set.add(late.conn));
  EXPECT_EQ(set.size(), 0u);
  EXPECT_TRUE(peerSeesEnd(late.peer));
}

TEST(ConnSet, RemoveClosesMembersAndStrangers) {
  IoThread io;
  connSet set;
  auto member = tcpPair(io), stranger = tcpPair(io), kept = tcpPair(io);
  ASSERT_TRUE(set.add(member.conn));
  ASSERT_TRUE(set.add(kept.conn));
  set.remove(member.conn);
  // Removing a connection that was not added still closes it and leaves the count alone: two were
  // added, one of them was removed, one remains.
  set.remove(stranger.conn);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(peerSeesEnd(member.peer));
  EXPECT_TRUE(peerSeesEnd(stranger.peer));
  // The remaining member is untouched.
  ASSERT_TRUE(testing::writeAll(kept.peer.get(), "x"));
  // The kept peer sees its end after this call, so the removals above did not take the member out
  // of the set.
  set.closeAll();
  EXPECT_TRUE(peerSeesEnd(kept.peer));
}

// One direction ending ends the whole stream, whichever side and however.
TEST(Pipe, EndOfEitherDirectionEndsBoth) {
  struct Case {
    const char* name;
    bool endA;     // which side ends
    int how;       // SHUT_WR or -1 for close
  } cases[] = {
      {"a closes", true, -1},
      {"a half-closes", true, SHUT_WR},
      {"b closes", false, -1},
      {"b half-closes", false, SHUT_WR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThread io;
    auto a = tcpPair(io), b = tcpPair(io);
    // Set when the Pipe coroutine finishes, with or without an exception. The completion handler
    // holds a reference to it, so the wait at the end of the loop body also keeps it alive for the
    // handler.
    std::promise<void> done;
    asio::co_spawn(io.executor(), Pipe(a.conn, b.conn), [&](std::exception_ptr) { done.set_value(); });
    // Data flows before the end.
    ASSERT_TRUE(testing::writeAll(a.peer.get(), "ping"));
    // Receiving the bytes proves that the copy is running, so the end that follows reaches a live
    // pipe and not one that has yet to start.
    EXPECT_EQ(testing::readExact(b.peer.get(), 4), "ping");
    Fd& ending = c.endA ? a.peer : b.peer;
    Fd& other = c.endA ? b.peer : a.peer;
    if (c.how < 0) {
      ending.reset();
    } else {
      ::shutdown(ending.get(), c.how);
    }
    EXPECT_TRUE(peerSeesEnd(other));
    // No half-close: the side that only stopped sending is cut off too.
    if (c.how >= 0) {
      // After a half-close this descriptor can still read, so it can observe the cut. After a full
      // close there is nothing left to read from.
      EXPECT_TRUE(peerSeesEnd(ending));
    }
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(Pipe, CarriesLargeTransfersBothWaysAtOnce) {
  IoThread io;
  auto a = tcpPair(io), b = tcpPair(io);
  asio::co_spawn(io.executor(), Pipe(a.conn, b.conn), asio::detached);
  // 8 << 20 is 8 MiB each way, far more than one read or write moves, so both copy loops have to
  // run many rounds side by side.
  const std::string up = testing::pattern(8 << 20, 1), down = testing::pattern(8 << 20, 2);
  std::string gotUp, gotDown;
  // The socket calls block, so each of the four transfers needs its own thread; this thread does
  // the fourth. Writing everything before reading could stall both ends on full buffers.
  std::thread w1([&] { testing::writeAll(a.peer.get(), up); });
  std::thread w2([&] { testing::writeAll(b.peer.get(), down); });
  std::thread r1([&] { gotUp = testing::readExact(b.peer.get(), up.size()); });
  gotDown = testing::readExact(a.peer.get(), down.size());
  // The joins come before the comparison because r1 fills gotUp.
  w1.join();
  w2.join();
  r1.join();
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

// ---- relay WebSocket dial and byte stream ----

struct Message {
  bool text;
  std::string payload;
  bool unfinished = false;  // sent as a non-final fragment
};

// The messages are taken by value so that the coroutine frame owns them across its suspensions; ws
// is a reference and must outlive the coroutine. The first write error ends the sending quietly,
// as the client may already have gone.
asio::awaitable<void> sendAll(testing::ServerWS& ws, std::vector<Message> msgs) {
  for (auto& m : msgs) {
    ws.text(m.text);
    error_code ec;
    if (m.unfinished) {
      // The false leaves the message without its final fragment, so the receiver is still inside
      // it when the next frame, here a close, arrives.
      co_await ws.async_write_some(false, asio::buffer(m.payload), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await ws.async_write(asio::buffer(m.payload), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
  }
}

// Everything the stream delivers until it ends.
asio::awaitable<std::string> drain(std::shared_ptr<Conn> c) {
  std::string out;
  char buf[16384];
  for (;;) {
    error_code ec;
    std::size_t n = co_await c->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, so bytes delivered together with the final error are
    // kept. The error itself is dropped: callers compare the bytes alone.
    out.append(buf, n);
    if (ec) co_return out;
  }
}

TEST(DialStream, ReadsPayloadsAsOneByteStream) {
  const std::string big = testing::pattern(3 << 20, 3);
  struct Case {
    const char* name;
    std::vector<Message> sent;
    std::string want;
  } cases[] = {
      {"boundaries carry no meaning", {{false, "hel"}, {false, "lo"}, {false, ""}, {false, " world"}}, "hello world"},
      {"a text message ends the stream", {{false, "abc"}, {true, "x"}, {false, "def"}}, "abc"},
      {"a message larger than the dial's limit passes", {{false, big}}, big},
      // The close comes in the middle of a message, while the reader is
      // still collecting it: what came before the close is not lost.
      {"bytes before a close inside a message arrive", {{false, big.substr(0, 200000), true}}, big.substr(0, 200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WsTestServer server({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
      co_await sendAll(ws, c.sent);
      error_code ec;
      // The result is ignored because the client may have ended the stream first, as in the row
      // with the text message.
      co_await ws.async_close(beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }});
    IoThread io;
    auto got = runOn(io, [&]() -> asio::awaitable<std::string> {
      auto s = co_await dialStream(Context().withTimeout(5s), server.url("/s"), "tok");
      // Errors are returned as the result string, so a failed dial shows its reason in the
      // comparison below.
      if (!s) co_return "dial failed: " + s.error().message();
      auto out = co_await drain(*s);
      (*s)->close();
      co_return out;
    }());
    // At most the first 80 bytes are printed, since one row carries 3 MiB.
    EXPECT_TRUE(got == c.want) << got.substr(0, 80);
  }
}

TEST(DialStream, WritesBinaryMessagesAndClosesNormally) {
  // Guards received, which the session coroutine fills and the test body reads.
  std::mutex mu;
  std::vector<Message> received;
  // The session needs the server it is passed to, which does not exist yet while its options are
  // built. The pointer is set before the dial, so no session runs with it null.
  testing::WsTestServer* self = nullptr;
  testing::WsTestServer server({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      error_code ec;
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A close code is noted when the client sent a close frame. A connection that just drops
        // records none, and the wait for a code below then fails.
        if (ec == beast::websocket::error::closed) self->noteClose(ws.reason().code);
        co_return;
      }
      // Nothing is awaited while this lock is held; it is released at the end of the loop body,
      // before the next read suspends the coroutine.
      std::lock_guard lock(mu);
      received.push_back({ws.got_text(), beast::buffers_to_string(buf.data())});
      // Reads append to the buffer, so without this the second message would come out as abcdefg.
      buf.consume(buf.size());
    }
  }});
  self = &server;
  IoThread io;
  runOn(io, [&]() -> asio::awaitable<void> {
    auto s = co_await dialStream(Context().withTimeout(5s), server.url("/ws/relay/connect?key=K"), "tok");
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // The temporary string lives until the end of the full expression, which includes the
    // co_await, so the buffer stays valid during the write.
    co_await asio::async_write(**s, asio::buffer(std::string("abc")), asio::use_awaitable);
    co_await asio::async_write(**s, asio::buffer(std::string("defg")), asio::use_awaitable);
    (*s)->close();
  }());
  // The close frame reaches the server after close() has returned here, so the code has to be
  // waited for.
  ASSERT_TRUE(testing::eventually([&] { return server.seen().closeCode >= 0; }));
  EXPECT_EQ(server.seen().closeCode, 1000);
  std::lock_guard lock(mu);
  // Fatal on a mismatch, because the lines below index both elements. Two writes must arrive as
  // two messages, not joined into one.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].text);
  EXPECT_EQ(received[0].payload, "abc");
  EXPECT_EQ(received[1].payload, "defg");
  auto seen = server.seen();
  EXPECT_EQ(seen.target, "/ws/relay/connect?key=K");
  EXPECT_EQ(seen.authorization, "Bearer tok");
  EXPECT_FALSE(seen.hasProtocol);
}

TEST(DialWS, SendsBearerEvenForEmptyToken) {
  testing::WsTestServer server({});
  IoThread io;
  auto ok = runOn(io, [&]() -> asio::awaitable<bool> {
    auto ws = co_await dialWS(Context().withTimeout(5s), server.url("/ws"), "");
    if (ws) (*ws)->closeNow();
    co_return ws.has_value();
  }());
  EXPECT_TRUE(ok);
  auto seen = server.seen();
  EXPECT_TRUE(seen.hasAuthorization);
  // The header parser drops the trailing space of "Bearer ".
  EXPECT_EQ(seen.authorization.substr(0, 6), "Bearer");
}

TEST(DialWS, RefusedUpgradeCarriesStatusAndRelayMessage) {
  testing::WsTestServer server({.refuseStatus = 409, .refuseBody = "invalid room state"});
  IoThread io;
  auto r = runOn(io, dialWS(Context().withTimeout(5s), server.url("/ws/relay/provider?key=K"), "tok"));
  ASSERT_FALSE(r.has_value());
  // as() gives null when the error is of another kind, so this has to hold before the status is
  // read through it.
  ASSERT_NE(r.error().as<WSRefusal>(), nullptr);
  EXPECT_EQ(r.error().as<WSRefusal>()->status, 409);
  EXPECT_NE(r.error().message().find("invalid room state"), std::string::npos) << r.error().message();
}

TEST(DialWS, EndsWithItsContext) {
  testing::WsTestServer server({.neverAnswer = true});
  IoThread io;
  struct Case {
    const char* name;
    Context ctx;
    const Error& want;
  };
  Context cancelled;
  // Cancelled before it is copied into the table, so the row's context has already ended when the
  // dial starts.
  cancelled.cancel();
  Case cases[] = {
      {"deadline while the relay says nothing", Context().withTimeout(200ms), errDeadlineExceeded},
      {"already cancelled", cancelled, errCanceled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runOn(io, dialWS(c.ctx, server.url("/ws"), "tok"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
  }
}

TEST(DialWS, LimitsIncomingMessagesToOneMebibyte) {
  struct Case {
    std::size_t size;
    // The limit is inclusive: a message of exactly kWSReadLimit bytes arrives, one byte more fails
    // the read.
    bool ok;
  } cases[] = {{kWSReadLimit, true}, {kWSReadLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testing::WsTestServer* self = nullptr;
    testing::WsTestServer server({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
      std::vector<Message> msgs{{true, std::string(c.size, ' ')}};
      co_await sendAll(ws, std::move(msgs));
      // Keeps the session and its connection open until the client closes, so the client's result
      // comes from the limit and not from the server leaving.
      co_await testing::readUntilClosed(ws, *self);
    }});
    self = &server;
    IoThread io;
    auto ok = runOn(io, [&]() -> asio::awaitable<bool> {
      auto ws = co_await dialWS(Context().withTimeout(5s), server.url("/ws"), "tok");
      if (!ws) co_return false;
      beast::flat_buffer buf;
      error_code ec;
      co_await (*ws)->async_read_message(buf, asio::redirect_error(asio::use_awaitable, ec));
      (*ws)->closeNow();
      // Success needs the whole message as well as a read without error.
      co_return !ec && buf.size() == c.size;
    }());
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(DialWS, SecureRelayNeedsATrustedCertificate) {
  // A TLS server whose certificate no public authority signed.
  auto cfg = serverTLS(NewSecret());
  ASSERT_TRUE(cfg.has_value());
  // The server has a loop of its own, so its half of the handshake proceeds while the client's
  // runs on the other.
  IoThread serverIo;
  asio::ip::tcp::acceptor ln(serverIo.executor(), {asio::ip::address_v4::loopback(), 0});
  std::promise<void> served;
  asio::co_spawn(
      serverIo.executor(),
      [&]() -> asio::awaitable<void> {
        auto s = co_await ln.async_accept(asio::use_awaitable);
        asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(s), **cfg);
        error_code ec;
        // The client is expected to break off, so the failure goes into ec; thrown, it would skip
        // the promise below.
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        served.set_value();
      },
      asio::detached);
  IoThread io;
  auto r = runOn(io, dialWS(Context().withTimeout(5s),
                            "wss://127.0.0.1:" + std::to_string(ln.local_endpoint().port()) + "/ws", "tok"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
  // Gives the server coroutine time to finish, since it uses ln, cfg and served by reference.
  served.get_future().wait_for(5s);
  // The listener is closed on its own loop, and only then destroyed here.
  std::promise<void> closed;
  asio::post(serverIo.executor(), [&] {
    ln.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// The relay TLS settings read the trusted roots once per process, so this
// case runs in a process of its own whose roots are the test's certificate.
TEST(DialWSDeathTest, SecureRelayWithATrustedCertificateIsReached) {
  // In this style the child runs the test binary again from the start and does not continue from a
  // fork, so it has no roots loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child points SSL_CERT_FILE at the new certificate before its first dial; later would be
  // too late, as the roots are read once. It leaves through _Exit without running destructors,
  // with code 0 when both the greeting text and the authorization header match.
  EXPECT_EXIT(
      {
        auto id = testsupport::makeIdentity("IP:127.0.0.1");
        const std::string roots = testsupport::writePEM(id.cert.get(), "tunnel-wss-roots");
        ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
        asio::ssl::context tlsCfg(asio::ssl::context::tls_server);
        SSL_CTX_use_certificate(tlsCfg.native_handle(), id.cert.get());
        SSL_CTX_use_PrivateKey(tlsCfg.native_handle(), id.key.get());
        IoThread serverIo;
        asio::ip::tcp::acceptor ln(serverIo.executor(), {asio::ip::address_v4::loopback(), 0});
        std::string authorization;
        asio::co_spawn(
            serverIo.executor(),
            [&]() -> asio::awaitable<void> {
              auto s = co_await ln.async_accept(asio::use_awaitable);
              beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(s), tlsCfg);
              // TLS has to be up before the HTTP upgrade can be read through it.
              co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
              beast::http::request<beast::http::empty_body> req;
              beast::flat_buffer buf;
              // The upgrade request is read here and not by the WebSocket accept, so that its
              // authorization header can be inspected. The parsed request is then handed to
              // async_accept, which answers it.
              co_await beast::http::async_read(ws.next_layer(), buf, req, asio::use_awaitable);
              authorization = std::string(req[beast::http::field::authorization]);
              co_await ws.async_accept(req, asio::use_awaitable);
              ws.binary(true);
              co_await ws.async_write(asio::buffer(std::string("hello")), asio::use_awaitable);
              beast::flat_buffer in;
              // Holds the connection open until the client closes. The read then throws, which
              // ends the coroutine; detached discards the exception.
              co_await ws.async_read(in, asio::use_awaitable);
            },
            asio::detached);
        IoThread io;
        auto got = runOn(io, [&]() -> asio::awaitable<std::string> {
          auto ws = co_await dialWS(Context().withTimeout(5s),
                                    "wss://127.0.0.1:" + std::to_string(ln.local_endpoint().port()) + "/ws", "tok");
          if (!ws) co_return "dial: " + ws.error().message();
          beast::flat_buffer buf;
          error_code ec;
          co_await (*ws)->async_read_message(buf, asio::redirect_error(asio::use_awaitable, ec));
          (*ws)->closeNow();
          // A failed read becomes part of the result, so the child's message on stderr says which
          // step failed.
          co_return ec ? "read: " + ec.message() : beast::buffers_to_string(buf.data());
        }());
        std::filesystem::remove(roots);
        const bool ok = got == "hello" && authorization == "Bearer tok";
        if (!ok) std::fprintf(stderr, "got %s, authorization %s\n", got.c_str(), authorization.c_str());
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DialStream, DeadlineEndsPendingReadAndCanBeCleared) {
  struct Case {
    const char* name;
    bool clear;
    std::string want;
  } cases[] = {{"deadline passes", false, ""}, {"deadline cleared", true, "late"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WsTestServer* self = nullptr;
    testing::WsTestServer server({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
      // Four times the 100 ms deadline set below: the deadline fires long before the data comes,
      // and data that does come shows that the deadline was lifted.
      asio::steady_timer t(ws.get_executor(), 400ms);
      co_await t.async_wait(asio::use_awaitable);
      std::vector<Message> msgs{{false, "late"}};
      co_await sendAll(ws, std::move(msgs));
      co_await testing::readUntilClosed(ws, *self);
    }});
    self = &server;
    IoThread io;
    Context dialCtx;
    auto got = runOn(io, [&]() -> asio::awaitable<std::string> {
      auto s = co_await dialStream(dialCtx, server.url("/s"), "tok");
      if (!s) co_return "dial failed";
      // The stream outlives the context it was dialled with.
      dialCtx.cancel();
      (*s)->setDeadline(std::chrono::steady_clock::now() + 100ms);
      // Clearing comes right after setting, before the read starts, so a timer that is still armed
      // would cut the read at 100 ms and the row would get an empty string.
      if (c.clear) (*s)->setDeadline(std::nullopt);
      char buf[16];
      error_code ec;
      // The error is not checked; the byte count decides. It is 0 when the deadline ends the read,
      // which makes the returned string empty, and 4 when late arrives.
      std::size_t n = co_await (*s)->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      (*s)->close();
      co_return std::string(buf, n);
    }());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace veloway::tunnel
