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

