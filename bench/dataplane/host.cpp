// The host side of the benchmark's tunnel path: creates rooms on the relay,
// approves the partner that joins each, and runs one Provider per room whose
// target is the sink. Writes "<room key> <secret>" lines to the keys file
// for the partner program (run.sh keeps it in a private temp folder).
//
//   dp_host --relay URL --target HOST:PORT --rooms N --keys FILE [--limit BYTES_PER_SECOND]
//           [--destinations on|off]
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
#include "tunnel/provider.hpp"
#include "tunnel/secret.hpp"

using namespace benchlib;
using namespace dpbench;
namespace tunnel = veloway::tunnel;

namespace {

struct HostRoom {
  RoomAccess access;
  tunnel::Secret secret;
  std::unique_ptr<tunnel::Provider> provider;
};

int die(const std::string& what) {
  std::fprintf(stderr, "dp_host: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  blockStopSignals();
  std::string relay, target, keysPath;
  int roomCount = 1;
  uint64_t limit = 0;
  bool destinations = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--relay") relay = v;
    else if (a == "--target") target = v;
    else if (a == "--rooms") roomCount = std::max(1, std::stoi(v));
    else if (a == "--keys") keysPath = v;
    else if (a == "--limit") limit = std::stoull(v);
    else if (a == "--destinations") destinations = v != "off";
  }
  if (relay.empty() || target.empty() || keysPath.empty())
    return die("usage: dp_host --relay URL --target HOST:PORT --rooms N --keys FILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<HostRoom> rooms(roomCount);
  {
    std::ofstream keys(keysPath + ".tmp");
    for (auto& r : rooms) {
      auto created = createRoom(relay);
      if (!created) return die("create room: " + created.error().message());
      r.access = *created;
      r.secret = tunnel::NewSecret();
      keys << r.access.key << ' ' << r.secret.String() << '\n';
    }
  }
  std::filesystem::rename(keysPath + ".tmp", keysPath);

  // Approve each partner as it joins, then share the sink through the room.
  int started = 0;
  for (int attempt = 0; attempt < 600 && started < roomCount; ++attempt) {
    for (auto& r : rooms) {
      if (r.provider) continue;
      auto st = roomStatus(relay, r.access);
      if (!st || st->state == "WAITING") continue;
      if (st->state == "PENDING_APPROVAL") {
        if (auto ok = approveRoom(relay, r.access); !ok) return die("approve: " + ok.error().message());
      }
      tunnel::ProviderOptions opts;
      opts.readDestinations = destinations;
      auto p = tunnel::StartProvider(relay, r.access.key, r.access.token, target, r.secret, opts);
      if (!p) return die("start provider: " + p.error().message());
      r.provider = std::move(*p);
      r.provider->SetLimit(limit);
      ++started;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (started < roomCount) return die("the partner did not join in time");
  std::printf("READY\n");
  std::fflush(stdout);

  // Status requests keep the host's lease on each room.
  untilStopped(std::chrono::milliseconds(5000), [&] {
    for (auto& r : rooms) (void)roomStatus(relay, r.access);
  });
  for (auto& r : rooms) r.provider->Close();
}
