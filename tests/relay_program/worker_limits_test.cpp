// The Worker relay under workerd (through relay-worker/dev.sh) against
// hostile clients: each case measures what the relay must keep bounded —
// workerd's memory, its descriptors, the CPU time of a request, the rooms
// and objects it holds — against a clear margin, with attacks just large
// enough to show the fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "worker_relay.hpp"

using namespace std::chrono_literals;
using relayprogram::MiB;
using relayprogram::peakOver;
using relayprogram::WorkerRelay;
using relaytest::auth;
using relaytest::WsClient;

namespace {

#define START_RELAY(name, timing) \
  WorkerRelay name(timing);       \
  ASSERT_TRUE(name.ok()) << name.startError()

std::string hintTarget(const std::string& key) { return "/ws?key=" + key; }

// True once the relay sent something on a socket it otherwise sends nothing
// on (a stream half whose other side stays silent): its close. A sender
// that notices it stops, so what the test measures is what the relay holds,
// not what it is still being sent.
bool heardFromRelay(WsClient& ws) {
  boost::system::error_code ec;
  return ws.raw().next_layer().available(ec) > 0;
}

// The files room objects keep under workerd's storage folder (not the
// namespace's own metadata): path -> size.
std::map<std::filesystem::path, uintmax_t> roomObjectFiles(const std::string& dir) {
  std::map<std::filesystem::path, uintmax_t> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (it->is_regular_file() && path.parent_path().filename() == "veloway-relay-room" &&
        !path.filename().string().starts_with("metadata.")) {
      files[path] = it->file_size();
    }
  }
  return files;
}

}  // namespace

// A host sending faster than its partner reads: what waits in the room for
// the partner has a bound per stream and per room, past which the stream
// ends instead of the room's object growing until the platform resets it.
TEST(WorkerRelayLimits, BacklogForASlowPartnerIsBounded) {
  START_RELAY(relay, "");
  auto room = relay.active();
  ASSERT_FALSE(room.key.empty());
  auto control = relay.control(room);
  ASSERT_TRUE(control->ok());
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<WsClient>> partners, hosts;  // the partners never read
  for (int i = 0; i < kStreams; i++) {
    partners.push_back(relay.connect(room));
    ASSERT_TRUE(partners.back()->ok());
    hosts.push_back(relay.accept(room, *control));
    ASSERT_TRUE(hosts.back() && hosts.back()->ok());
  }
  const int64_t base = relay.rss();
  int64_t peak = base;
  const std::string chunk(256 * 1024, 'h');
  for (int round = 0; round < 192; round++) {  // 48 MiB a stream, 192 MiB in all
    for (auto& host : hosts) {
      if (!heardFromRelay(*host)) host->writeBinary(chunk);
    }
    if (round % 8 == 0) peak = std::max(peak, relay.rss());
  }
  peak = std::max(peak, peakOver(2s, [&] { return relay.rss(); }));
  EXPECT_LT(peak - base, 80 * MiB) << "workerd grew by " << (peak - base) / MiB << " MiB for 192 MiB nobody read";
}

// Trimming the white space around a room key takes time linear in its
// length, and a key far longer than any padded room key is refused before
// any other work.
TEST(WorkerRelayLimits, LongRoomKeysCostNoCpu) {
  START_RELAY(relay, "");
  // White space with something after it: a trim by regular expression
  // tries the trailing pattern from every position of the run.
  const std::string spaces(60000, '+');  // '+' is a space in a query value
  const std::vector<std::string> keys = {"x" + spaces + "x", "ABCD-EFGH" + spaces + ".", spaces};
  const auto before = relay.cpu();
  for (const auto& key : keys) {
    auto r = relay.get("/api/v1/rooms/status?key=" + key);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "room not found or expired\n");
  }
  const auto spent = relay.cpu() - before;
  EXPECT_LT(spent, 300ms) << "three requests with long keys took " << spent.count() << " ms of CPU";

  // A key with ordinary padding still finds its room.
  auto room = relay.create();
  ASSERT_FALSE(room.key.empty());
  std::string lower = room.key;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(relay.get("/api/v1/rooms/status?key=++%09" + lower + "+", auth(room.host)).status, 200u);
}

// Partner halves waiting for the host may send early bytes; what a room holds
// of them in total has a bound, and the halves past it are closed.
TEST(WorkerRelayLimits, EarlyBytesOfWaitingHalvesAreBoundedPerRoom) {
  START_RELAY(relay, R"({"streamWait":20000})");
  auto room = relay.active();
  ASSERT_FALSE(room.key.empty());
  auto control = relay.control(room);
  ASSERT_TRUE(control->ok());

  constexpr int kHalves = 40;
  const std::string chunk(64 * 1024, 'e');
  const int64_t base = relay.rss();
  std::vector<std::unique_ptr<WsClient>> halves;
  int closed = 0;
  for (int i = 0; i < kHalves; i++) {
    auto half = relay.connect(room);
    ASSERT_TRUE(half->ok()) << half->refused.status << " " << half->refused.body;
    // 1 MiB, the most one half may send early, paced so that a half the
    // relay closes stops sending, as any client that reads would.
    for (int j = 0; j < 16 && !heardFromRelay(*half); j++) {
      if (!half->writeBinary(chunk)) break;
      for (int k = 0; k < 10 && !heardFromRelay(*half); k++) std::this_thread::sleep_for(1ms);
    }
    halves.push_back(std::move(half));
  }
  const int64_t peak = peakOver(3s, [&] { return relay.rss(); });
  EXPECT_LT(peak - base, 24 * MiB) << "workerd grew by " << (peak - base) / MiB << " MiB holding " << kHalves
                                   << " MiB of early bytes";
  for (auto& h : halves) closed += heardFromRelay(*h);
  EXPECT_GT(closed, 0) << "no half past the room's bound was closed";
}

// Superseded hint channels and control links whose clients ignore the
// close: a room holds a bounded number of them.
TEST(WorkerRelayLimits, SupersededChannelsIgnoringTheCloseAreBounded) {
  START_RELAY(relay, "");
  auto room = relay.active();
  ASSERT_FALSE(room.key.empty());
  const int base = relay.descriptors();
  std::vector<std::unique_ptr<WsClient>> held;  // never read: the close is never answered
  int accepted = 0;
  for (int i = 0; i < 150; i++) {
    std::unique_ptr<WsClient> pair[] = {
        std::make_unique<WsClient>(relay.endpoint(), hintTarget(room.key), auth(room.partner)), relay.control(room)};
    for (auto& c : pair) {
      if (!c->ok()) continue;  // a refused client's connection goes with it
      accepted++;
      held.push_back(std::move(c));
    }
  }
  const int grown = relay.descriptors() - base;
  EXPECT_LT(grown, 100) << "workerd holds " << grown << " more descriptors for 300 superseded channels";
  EXPECT_GT(accepted, 2);
  // A channel of a client that answers the close makes room for a new one.
  held.clear();
  auto fresh = std::make_unique<WsClient>(relay.endpoint(), hintTarget(room.key), auth(room.partner));
  bool ok = fresh->ok();
  for (int i = 0; i < 50 && !ok; i++) {
    std::this_thread::sleep_for(100ms);
    fresh = std::make_unique<WsClient>(relay.endpoint(), hintTarget(room.key), auth(room.partner));
    ok = fresh->ok();
  }
  EXPECT_TRUE(ok) << fresh->refused.status << " " << fresh->refused.body;
}

// Well-formed keys of rooms the index does not know are answered without
// making an object for them.
TEST(WorkerRelayLimits, UnknownRoomKeysMakeNoObjects) {
  START_RELAY(relay, "");
  const std::string dir = relay.storageDir();
  ASSERT_FALSE(dir.empty());
  auto objectFiles = [&] {
    int n = 0;
    for (const auto& [path, size] : roomObjectFiles(dir)) n += path.extension() == ".sqlite";
    return n;
  };
  auto room = relay.create();  // one room, known to the index
  ASSERT_FALSE(room.key.empty());
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto randomKey = [&] {
    std::string k;
    for (int i = 0; i < 8; i++) k += alphabet[rng() % 32];
    return k.substr(0, 4) + "-" + k.substr(4);
  };
  const int files = objectFiles();
  const int64_t base = relay.rss();
  for (int i = 0; i < 150; i++) {
    EXPECT_EQ(relay.get("/api/v1/rooms/status?key=" + randomKey()).status, 404u);
    WsClient ws(relay.endpoint(), hintTarget(randomKey()), auth("x"));
    EXPECT_EQ(ws.refused.status, 404u);
    EXPECT_EQ(relay.post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":")" + randomKey() + "\"}")
                  .status,
              404u);
  }
  EXPECT_LE(objectFiles() - files, 0) << "450 probes of unknown keys made objects";
  EXPECT_LT(relay.rss() - base, 40 * MiB) << "workerd grew by " << (relay.rss() - base) / MiB << " MiB";
  // The known room still answers.
  EXPECT_EQ(relay.get("/api/v1/rooms/status?key=" + room.key, auth(room.host)).status, 200u);
}

// The index holds a bounded number of rooms; past it a create gets the
// relay's refusal, and a room that ends makes place for a new one.
TEST(WorkerRelayLimits, RoomsAreCappedWithTheRelaysRefusal) {
  START_RELAY(relay, R"({"maxRooms":12})");
  std::vector<WorkerRelay::Room> rooms;
  for (int i = 0; i < 12; i++) {
    rooms.push_back(relay.create());
    ASSERT_FALSE(rooms.back().key.empty()) << "room " << i;
  }
  for (int i = 0; i < 3; i++) {
    auto r = relay.post("/api/v1/rooms/create", "{}");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "room allocation failed\n");
  }
  EXPECT_EQ(relay.get("/health").json()["activeRooms"], 12);
  ASSERT_EQ(relay.post("/api/v1/rooms/leave", R"({"roomKey":")" + rooms[0].key + "\"}", auth(rooms[0].host)).status,
            200u);
  EXPECT_FALSE(relay.create().key.empty());
  EXPECT_EQ(relay.get("/health").json()["activeRooms"], 12);
}

// Under dev.sh as on the platform, a room whose parties hold no socket keeps
// its record, its lease and its index entry until the lease runs out, and
// then its alarm removes it.
TEST(WorkerRelayLimits, IdleRoomKeepsItsLeaseUnderDevSh) {
  START_RELAY(relay, R"({"LeaseTTL":16000})");
  auto room = relay.create("idle-room-request");
  ASSERT_FALSE(room.key.empty());
  std::this_thread::sleep_for(13s);  // longer than workerd's idle eviction
  EXPECT_EQ(relay.get("/api/v1/rooms/status?key=" + room.key, auth(room.host)).status, 200u);
  EXPECT_EQ(relay.create("idle-room-request").key, room.key) << "a repeated create made a second room";
  EXPECT_EQ(relay.get("/health").json()["activeRooms"], 1);
  // Nobody polls any more: the alarm ends the room once the lease runs out.
  int rooms = -1;
  for (int i = 0; i < 300 && rooms != 0; i++) {
    std::this_thread::sleep_for(100ms);
    rooms = relay.get("/health").json().value("activeRooms", -1);
  }
  EXPECT_EQ(rooms, 0);
  EXPECT_EQ(relay.get("/api/v1/rooms/status?key=" + room.key, auth(room.host)).status, 404u);
}

// A message on a hint channel is measured in bytes: one of 32 KiB + 1 bytes
// of three-byte characters ends the channel, 32 KiB of ASCII does not.
TEST(WorkerRelayLimits, ChannelMessageLimitCountsBytes) {
  START_RELAY(relay, "");
  auto room = relay.create();
  ASSERT_FALSE(room.key.empty());
  std::string euros;
  for (int i = 0; i < 10923; i++) euros += "\xE2\x82\xAC";  // 32,769 bytes, 10,923 UTF-16 units
  struct Case {
    std::string message;
    bool ends;
  };
  for (const Case& c : {Case{std::string(32768, 'a'), false}, Case{euros, true}}) {
    WsClient hint(relay.endpoint(), hintTarget(room.key), auth(room.host));
    ASSERT_TRUE(hint.ok());
    ASSERT_TRUE(hint.writeText(c.message));
    EXPECT_EQ(hint.endsWithin(c.ends ? 5000ms : 1500ms), c.ends) << c.message.size() << " bytes";
  }
}

// A room request body trickled a byte at a time is cut off at a time limit.
TEST(WorkerRelayLimits, TrickledBodyIsCutOff) {
  START_RELAY(relay, "");
  relaytest::asio::io_context io;
  relaytest::tcp::socket s(io);
  relaytest::connectTo(s, relay.endpoint());
  const std::string head = "POST /api/v1/rooms/create HTTP/1.1\r\nHost: " + relay.endpoint().hostHeader() +
                           "\r\nContent-Length: 200\r\n\r\n";
  relaytest::asio::write(s, relaytest::asio::buffer(head));
  s.non_blocking(true);
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  while (std::chrono::steady_clock::now() - start < 25s && answer.empty()) {
    boost::system::error_code ec;
    relaytest::asio::write(s, relaytest::asio::buffer(" ", 1), ec);
    if (ec && ec != relaytest::asio::error::would_block) break;
    std::this_thread::sleep_for(200ms);
    char buf[512];
    size_t n = s.read_some(relaytest::asio::buffer(buf), ec);
    if (!ec) answer.assign(buf, n);
    else if (ec != relaytest::asio::error::would_block) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 15s) << "a trickled body was held for " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                       << " s";
  EXPECT_NE(answer.find("400 Bad Request"), std::string::npos) << answer;
}

// A room that ends leaves nothing of it in storage: no record, no alarm,
// no metadata of its object.
TEST(WorkerRelayLimits, RemovedRoomLeavesNoStorage) {
  START_RELAY(relay, "");
  const std::string dir = relay.storageDir();
  ASSERT_FALSE(dir.empty());
  auto room = relay.create();
  ASSERT_FALSE(room.key.empty());
  ASSERT_EQ(relay.post("/api/v1/rooms/leave", R"({"roomKey":")" + room.key + "\"}", auth(room.host)).status, 200u);
  // What is left of the removed room.
  auto roomBytes = [&] {
    uintmax_t n = 0;
    for (const auto& [path, size] : roomObjectFiles(dir)) n += size;
    return n;
  };
  // An emptied SQLite database keeps its one header page.
  uintmax_t left = roomBytes();
  for (int i = 0; i < 30 && left > 4096; i++) {
    std::this_thread::sleep_for(100ms);
    left = roomBytes();
  }
  EXPECT_LE(left, 4096u) << "the removed room left " << left << " bytes of storage";
}
