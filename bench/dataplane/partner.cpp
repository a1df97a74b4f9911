// The partner side of the benchmark's tunnel path: joins every room named in
// the host program's keys file, waits until the host approved it and holds
// its control link, and runs two Consumers per room: one with a pool of
// ready streams (--pool, default 4) and one without. Prints
// "PORTS 127.0.0.1:a,127.0.0.1:b" with the pooled consumers' local ports and
// "NOPOOL ..." with the others'. With --optimistic 1 a third consumer per
// room (pooled) answers SOCKS5 CONNECTs at once: "OPTIMISTIC ...".
//
// --idle-pool N measures what ready streams cost while they wait: once the
// file named by --idle-after exists, it prints "IDLE_BEFORE", starts one
// more consumer with a pool of N in the first room and prints "IDLE_READY"
// when all N are ready (run.sh reads the processes' memory at both marks).
//
//   dp_partner --relay URL --keys FILE [--pool N] [--optimistic 1] [--idle-pool N --idle-after FILE]
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "room_api.hpp"
#include "stop_signal.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/secret.hpp"

using namespace benchlib;
using namespace dpbench;
namespace tunnel = veloway::tunnel;

namespace {

struct PartnerRoom {
  RoomAccess access;
  tunnel::Secret secret;
  std::unique_ptr<tunnel::Consumer> consumer;
  std::unique_ptr<tunnel::Consumer> plain;  // without a pool
  std::unique_ptr<tunnel::Consumer> optimistic;
};

int die(const std::string& what) {
  std::fprintf(stderr, "dp_partner: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  blockStopSignals();
  std::string relay, keysPath, idleAfter;
  int pool = tunnel::ConsumerOptions{}.poolSize, idlePool = 0;
  bool optimistic = false;
  bool windowed = tunnel::ConsumerOptions{}.windowed;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--relay") relay = v;
    else if (a == "--keys") keysPath = v;
    else if (a == "--pool") pool = std::stoi(v);
    else if (a == "--idle-pool") idlePool = std::stoi(v);
    else if (a == "--optimistic") optimistic = v == "1";
    else if (a == "--idle-after") idleAfter = v;
    else if (a == "--window") windowed = v == "1";
  }
  if (relay.empty() || keysPath.empty()) return die("usage: dp_partner --relay URL --keys FILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  for (int i = 0; i < 300 && !std::filesystem::exists(keysPath); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<PartnerRoom> rooms;
  std::ifstream keys(keysPath);
  std::string key, secretText;
  while (keys >> key >> secretText) {
    auto secret = tunnel::secretFromText(secretText);
    if (!secret) return die("bad secret in the keys file");
    auto joined = joinRoom(relay, key);
    if (!joined) return die("join: " + joined.error().message());
    rooms.push_back(PartnerRoom{*joined, *secret, nullptr, nullptr, nullptr});
  }
  if (rooms.empty()) return die("no rooms in the keys file");

  size_t started = 0;
  for (int attempt = 0; attempt < 600 && started < rooms.size(); ++attempt) {
    for (auto& r : rooms) {
      if (r.consumer) continue;
      auto st = roomStatus(relay, r.access);
      if (!st || st->state != "ACTIVE" || !st->providerOnline) continue;
      auto c = tunnel::StartConsumer(relay, r.access.key, r.access.token, r.secret, {.poolSize = pool, .windowed = windowed});
      auto plain = tunnel::StartConsumer(relay, r.access.key, r.access.token, r.secret,
                                         {.poolSize = 0, .windowed = windowed});
      if (!c || !plain) return die("start consumer: " + (c ? plain.error() : c.error()).message());
      r.consumer = std::move(*c);
      r.plain = std::move(*plain);
      if (optimistic) {
        auto o = tunnel::StartConsumer(relay, r.access.key, r.access.token, r.secret,
                                       {.poolSize = pool, .optimisticConnect = true, .windowed = windowed});
        if (!o) return die("start consumer: " + o.error().message());
        r.optimistic = std::move(*o);
      }
      ++started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (started < rooms.size()) return die("the host did not come online in time");
  std::string ports, plainPorts, optimisticPorts;
  for (auto& r : rooms) {
    ports += (ports.empty() ? "" : ",") + r.consumer->Addr();
    plainPorts += (plainPorts.empty() ? "" : ",") + r.plain->Addr();
    if (r.optimistic) optimisticPorts += (optimisticPorts.empty() ? "" : ",") + r.optimistic->Addr();
  }
  // The pools fill before the figures start.
  for (int i = 0; i < 300; ++i) {
    bool full = true;
    for (auto& r : rooms) {
      full = full && r.consumer->Ready() == pool && (!r.optimistic || r.optimistic->Ready() == pool);
    }
    if (full) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (optimistic) std::printf("OPTIMISTIC %s\n", optimisticPorts.c_str());
  std::printf("NOPOOL %s\nPORTS %s\n", plainPorts.c_str(), ports.c_str());
  std::fflush(stdout);

  // Status requests keep the partner's lease on each room.
  auto keepLease = [&] {
    for (auto& r : rooms) (void)roomStatus(relay, r.access);
  };
  std::unique_ptr<tunnel::Consumer> idle;
  if (idlePool > 0 && !idleAfter.empty()) {
    for (int i = 0; !std::filesystem::exists(idleAfter); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i % 50 == 49) keepLease();
    }
    std::printf("IDLE_BEFORE\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto& r = rooms.front();
    auto c = tunnel::StartConsumer(relay, r.access.key, r.access.token, r.secret, {.poolSize = idlePool, .windowed = windowed});
    if (!c) return die("start consumer: " + c.error().message());
    idle = std::move(*c);
    for (int i = 0; i < 1500 && idle->Ready() < idlePool; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("IDLE_READY %d\n", idle->Ready());
    std::fflush(stdout);
  }

  untilStopped(std::chrono::milliseconds(5000), keepLease);
  if (idle) idle->Close();
  for (auto& r : rooms) {
    r.consumer->Close();
    r.plain->Close();
    if (r.optimistic) r.optimistic->Close();
  }
}
