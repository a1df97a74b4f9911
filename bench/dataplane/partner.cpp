// The partner side of the benchmark's tunnel path: joins every room named in
// the host program's keys file, waits until the host approved it and holds
// its control link, and runs one Consumer per room. Prints
// "PORTS 127.0.0.1:a,127.0.0.1:b" with the consumers' local ports.
//
//   dp_partner --relay URL --keys FILE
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
};

int die(const std::string& what) {
  std::fprintf(stderr, "dp_partner: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  blockStopSignals();
  std::string relay, keysPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--relay") relay = v;
    else if (a == "--keys") keysPath = v;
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
    rooms.push_back(PartnerRoom{*joined, *secret, nullptr});
  }
  if (rooms.empty()) return die("no rooms in the keys file");

  size_t started = 0;
  for (int attempt = 0; attempt < 600 && started < rooms.size(); ++attempt) {
    for (auto& r : rooms) {
      if (r.consumer) continue;
      auto st = roomStatus(relay, r.access);
      if (!st || st->state != "ACTIVE" || !st->providerOnline) continue;
      auto c = tunnel::StartConsumer(relay, r.access.key, r.access.token, r.secret);
      if (!c) return die("start consumer: " + c.error().message());
      r.consumer = std::move(*c);
      ++started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (started < rooms.size()) return die("the host did not come online in time");
  std::string ports;
  for (auto& r : rooms) ports += (ports.empty() ? "" : ",") + r.consumer->Addr();
  std::printf("PORTS %s\n", ports.c_str());
  std::fflush(stdout);

  // Status requests keep the partner's lease on each room.
  untilStopped(std::chrono::milliseconds(5000), [&] {
    for (auto& r : rooms) (void)roomStatus(relay, r.access);
  });
  for (auto& r : rooms) r.consumer->Close();
}
