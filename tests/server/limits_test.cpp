// The relay under attack from outside: requests that never end, connections
// that never speak again, hint channels and stream halves that outlive their
// room, and connects racing for the last stream slots. Each case checks the
// figure it bounds: the server's memory (RSS of this process) or the sockets
// the server holds (descriptors of this process on the server's port).
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "relay_client.hpp"
#include "server/server.hpp"
#include "server/ws_handlers.hpp"

using namespace veloway;
using namespace veloway::server;
using namespace relaytest;
using namespace std::chrono_literals;

namespace {

struct Filler : Closable {
  void close() override {}
};

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Server-side TCP connections on `port` that a descriptor still holds, read
// from the kernel's table rather than by walking this process's descriptors,
// which the server opens and closes on its own thread meanwhile. The
// listener (state 0A) and connections already closed (orphans and TIME_WAIT,
// inode 0) are left out; clients' sides have other local ports.
int serverSockets(uint16_t port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state == "0A" || inode == "0") continue;
    ++n;
  }
  return n;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 3s) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// How many of the sockets the peer ends (EOF or reset) within d; what they
// send before that is read and dropped.
int endedWithin(asio::io_context& io, std::vector<std::unique_ptr<tcp::socket>>& socks, std::chrono::milliseconds d) {
  int ended = 0;
  std::vector<std::array<char, 4096>> bufs(socks.size());
  std::function<void(size_t)> readOn = [&](size_t i) {
    socks[i]->async_read_some(asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, size_t) {
      if (ec) {
        if (ec != asio::error::operation_aborted) ++ended;
        return;
      }
      readOn(i);
    });
  };
  for (size_t i = 0; i < socks.size(); ++i) readOn(i);
  io.restart();
  auto end = std::chrono::steady_clock::now() + d;
  while (ended < static_cast<int>(socks.size()) && std::chrono::steady_clock::now() < end) {
    io.run_one_for(end - std::chrono::steady_clock::now());
  }
  for (auto& s : socks) {
    boost::system::error_code ec;
    s->cancel(ec);
  }
  io.restart();
  io.run();
  return ended;
}

class LimitsTest : public ::testing::Test {
 public:
  void SetUp() override { start(shortTiming()); }

  static Timing shortTiming() {
    Timing t;
    t.requestTimeout = 500ms;
    t.idleTimeout = 500ms;
    t.closeGrace = 300ms;
    return t;
  }
  void start(Timing t) {
    srv.reset();
    Options o;
    o.timing = t;
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    port = srv->Port();
  }

  struct RoomRef {
    std::string key, host, partner;
  };
  Resp post(const std::string& path, const std::string& body, const Headers& h = {}) {
    return request(port, http::verb::post, path, body, h);
  }
  RoomRef create() {
    Resp r = post("/api/v1/rooms/create", "");
    EXPECT_EQ(r.status, 200u) << r.body;
    return {r.json()["roomKey"], r.json()["token"], ""};
  }
  RoomRef active() {
    RoomRef r = create();
    Resp j = post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":")" + r.key + "\"}");
    r.partner = j.json()["token"];
    EXPECT_EQ(post("/api/v1/rooms/approve", R"({"roomKey":")" + r.key + "\"}", auth(r.host)).status, 200u);
    return r;
  }
  void leave(const RoomRef& r) {
    EXPECT_EQ(post("/api/v1/rooms/leave", R"({"roomKey":")" + r.key + "\"}", auth(r.host)).status, 200u);
  }
  std::unique_ptr<WsClient> dial(const std::string& target, const std::string& token) {
    return std::make_unique<WsClient>(port, target, Headers{{"Authorization", "Bearer " + token}});
  }
  std::shared_ptr<Room> heldRoom(const std::string& key) {
    std::lock_guard lock(srv->hub().mu);
    auto it = srv->hub().rooms.find(key);
    return it == srv->hub().rooms.end() ? nullptr : it->second;
  }
  bool providerOnline(const RoomRef& r) {
    auto room = heldRoom(r.key);
    std::lock_guard lock(srv->hub().mu);
    return room && room->providerConn;
  }
  std::unique_ptr<tcp::socket> connectRaw(asio::io_context& io) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(loopback(port));
    return s;
  }

  std::unique_ptr<Server> srv;
  uint16_t port = 0;
  std::unique_ptr<WsClient> replacement;
};

TEST_F(LimitsTest, EndlessRequestPartsAreCutWithMemoryBounded) {
  const std::string chunked =
      "POST /api/v1/rooms/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, prefix, filler;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1", "0"},
      {"chunk extension", chunked + "1;ext=", "x"},
      {"trailer section", chunked + "0\r\n", "X-Pad: y\r\n"},
      {"body of another endpoint", "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "1;e"},
      {"header section", "GET /health HTTP/1.1\r\nHost: x\r\n", "X-Pad: y\r\n"},
  };
  constexpr size_t kSent = 32 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string block;
    while (block.size() < (1 << 20)) block += c.filler;
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> socks;
    socks.push_back(connectRaw(io));
    const long before = rssKiB();
    boost::system::error_code ec;
    asio::write(*socks[0], asio::buffer(c.prefix), ec);
    size_t sent = 0;
    // The server reads as fast as it can; a capped one stops and cuts.
    while (!ec && sent < kSent) sent += asio::write(*socks[0], asio::buffer(block), ec);
    const long grown = rssKiB() - before;
    EXPECT_LT(grown, 4 * 1024) << "KiB held for one request; sent " << sent;
    EXPECT_EQ(endedWithin(io, socks, 3s), 1) << "the request is still being read; sent " << sent;
  }
}

TEST_F(LimitsTest, SilentConnectionsAreClosedAtTheirLimits) {
  struct Case {
    std::string name, send;
    bool readAnswer;
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"idle keep-alive after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"headers without their body",
       "POST /api/v1/rooms/create HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"exitIp\"", false},
      {"chunked body that stops",
       "POST /api/v1/rooms/create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"ex", false},
      {"unwanted body that stops", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", false},
  };
  constexpr int kConns = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> socks;
    for (int i = 0; i < kConns; ++i) {
      socks.push_back(connectRaw(io));
      if (!c.send.empty()) asio::write(*socks.back(), asio::buffer(c.send));
      if (c.readAnswer) {
        std::string got;
        boost::system::error_code ec;
        asio::read_until(*socks.back(), asio::dynamic_buffer(got), "\"status\":\"ok\"", ec);
        ASSERT_FALSE(ec) << ec.message();
      }
    }
    ASSERT_TRUE(eventually([&] { return serverSockets(port) == kConns; })) << serverSockets(port);
    EXPECT_EQ(endedWithin(io, socks, 3s), kConns);
    EXPECT_TRUE(eventually([&] { return serverSockets(port) == 0; })) << serverSockets(port);
  }
}

TEST_F(LimitsTest, HintChannelsAreClosedWhenTheirRoomGoesOrAreReplaced) {
  struct Case {
    std::string name;
    bool roomClosed;  // "room_closed" arrives before the end
    std::function<void(LimitsTest&, const RoomRef&)> act;
  };
  const Case cases[] = {
      {"room left", true, [](LimitsTest& t, const RoomRef& r) { t.leave(r); }},
      {"room swept", true,
       [](LimitsTest& t, const RoomRef& r) {
         auto room = t.heldRoom(r.key);
         std::lock_guard lock(t.srv->hub().mu);
         room->ExpiresAt = Time::fromUnix(0);
       }},
      {"replaced by a newer channel", false,
       [](LimitsTest& t, const RoomRef& r) { t.replacement = t.dial("/ws?key=" + r.key, r.host); }},
  };
  Timing fast = shortTiming();
  fast.sweepInterval = 50ms;
  start(fast);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomRef r = active();
    auto hints = dial("/ws?key=" + r.key, r.host);
    ASSERT_TRUE(hints->ok());
    ASSERT_TRUE(eventually([&] {
      auto room = heldRoom(r.key);
      std::lock_guard lock(srv->hub().mu);
      return room->hints.contains("REQUESTER");
    }));
    c.act(*this, r);
    if (c.roomClosed) {
      EXPECT_EQ(hints->read(), R"({"event":"room_closed","roomKey":")" + r.key + "\"}");
    }
    EXPECT_TRUE(hints->endsWithin(3s));
    if (replacement) {
      // The newer channel is the one that gets the room's events.
      ASSERT_TRUE(eventually([&] {
        auto room = heldRoom(r.key);
        std::lock_guard lock(srv->hub().mu);
        return room->hints.contains("REQUESTER") && room->hints.at("REQUESTER")->link;
      }));
      leave(r);
      EXPECT_EQ(replacement->read(), R"({"event":"room_closed","roomKey":")" + r.key + "\"}");
      replacement.reset();
    }
  }
  EXPECT_TRUE(eventually([&] { return serverSockets(port) == 0; })) << serverSockets(port);
}

TEST_F(LimitsTest, StreamHalfThatStopsReadingIsReleased) {
  // The partner half stops reading while the host writes: the relay's write
  // to the partner never completes, and a closing handshake queued behind it
  // would not either.
  struct Case {
    std::string name;
    bool leaveRoom;   // else the partner ends the stream with a text message
    int socketsLeft;  // the control link stays while its room does
  };
  const Case cases[] = {{"room removed", true, 0}, {"stream ended by the other direction", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomRef r = active();
    auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
    ASSERT_TRUE(eventually([&] { return providerOnline(r); }));
    auto partner = dial("/ws/relay/connect?key=" + r.key, r.partner);  // never reads
    ASSERT_TRUE(partner->ok());
    auto ann = provider->read();
    ASSERT_TRUE(ann);
    auto host = dial("/ws/relay/accept?key=" + r.key + "&id=" + Json::parse(*ann)["stream"].get<std::string>(),
                     r.host);
    ASSERT_TRUE(host->ok());

    // The host writes until every buffer between it and the partner is full.
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      const std::string block(1 << 20, 'x');
      while (written < (256u << 20) && host->writeBinary(block)) written += block.size();
    });
    size_t seen = 0;
    for (int i = 0; i < 100 && (written == 0 || written != seen); ++i) {
      seen = written;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_LT(written, 256u << 20) << "the partner half never stalled";
    EXPECT_TRUE(eventually([&] { return serverSockets(port) == 3; })) << serverSockets(port);

    if (c.leaveRoom) {
      leave(r);
    } else {
      ASSERT_TRUE(partner->writeText("bye"));
    }
    EXPECT_TRUE(eventually([&] { return serverSockets(port) == c.socketsLeft; })) << serverSockets(port);
    ::shutdown(host->raw().next_layer().native_handle(), SHUT_RDWR);  // ends the writer whatever the relay did
    writer.join();
    if (!c.leaveRoom) leave(r);
  }
}

TEST_F(LimitsTest, ConcurrentConnectsNeverPassTheStreamCap) {
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(eventually([&] { return providerOnline(r); }));
  auto room = heldRoom(r.key);
  constexpr size_t kHeld = 500;
  std::vector<ClosablePtr> fillers;
  for (size_t i = 0; i < kHeld; ++i) {
    fillers.push_back(std::make_shared<Filler>());
    ASSERT_TRUE(srv->hub().track(room, fillers.back()));
  }
  // Every connection is accepted and waits for its request, then all the
  // requests go out at once, so their handlers run interleaved.
  const std::string upgrade = "GET /ws/relay/connect?key=" + r.key +
                              " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                              "Authorization: Bearer " +
                              r.partner + "\r\n\r\n";
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < 100; ++i) socks.push_back(connectRaw(io));
  ASSERT_TRUE(eventually([&] { return serverSockets(port) == 101; })) << serverSockets(port);
  for (auto& s : socks) asio::write(*s, asio::buffer(upgrade));
  int upgraded = 0, refused = 0;
  for (auto& s : socks) {
    std::string head;
    boost::system::error_code ec;
    asio::read_until(*s, asio::dynamic_buffer(head), "\r\n", ec);
    if (head.starts_with("HTTP/1.1 101")) ++upgraded;
    if (head.starts_with("HTTP/1.1 429")) ++refused;
  }
  EXPECT_EQ(upgraded, static_cast<int>(kMaxRoomStreams - kHeld));
  EXPECT_EQ(refused, 100 - upgraded);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(srv->hub().mu);
    return room->conns.size() == kMaxRoomStreams;
  }));
}

}  // namespace
