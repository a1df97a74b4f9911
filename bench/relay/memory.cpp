#include "memory.hpp"

#include <thread>

#include "figures.hpp"
#include "report.hpp"
#include "stream_pairs.hpp"

namespace relaybench {

namespace {

// Lets the relay finish what the last requests started before reading VmRSS.
double settledRssKiB(const WatchedProcess& p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return sample(p).rssKiB;
}

void reportGrowth(const std::string& prefix, double before, double after, int items) {
  report(prefix + "_rss_before_KiB", fmt(before, 0));
  report(prefix + "_rss_after_KiB", fmt(after, 0));
  report(prefix + "_added_MiB", fmt((after - before) / 1024, 1));
  report(prefix + "_KiB_each", fmt((after - before) / items, 2));
}

asio::awaitable<veloway::Status> openAndMeasure(RoomClient& api, tcp::endpoint ep, const WatchedProcess& relay,
                                                int rooms, int perRoom, const std::string& prefix,
                                                std::vector<std::unique_ptr<StreamPairs>>& all) {
  // Rooms and control links are in the starting figure: only the streams count.
  for (int r = 0; r < rooms; ++r) {
    auto room = makeActiveRoom(api);
    if (!room) co_return std::unexpected(room.error());
    all.push_back(std::make_unique<StreamPairs>(ep, *room));
    if (auto ok = co_await all.back()->openControl(api); !ok) co_return ok;
  }
  double before = settledRssKiB(relay);
  for (auto& p : all) {
    if (auto ok = co_await p->open(perRoom, 16); !ok) co_return ok;
  }
  double after = settledRssKiB(relay);
  report(prefix + "_rooms", std::to_string(rooms));
  reportGrowth(prefix, before, after, rooms * perRoom);
  co_return veloway::Status{};
}

}  // namespace

void measureRooms(const std::string& relayUrl, const WatchedProcess& relay, int count) {
  RoomClient api(relayUrl);
  // One room first, so that the connection and the first allocations of the
  // room maps are in the starting figure.
  if (auto r = api.createRoom(); !r) {
    report("rooms_error", r.error().message());
    return;
  }
  double before = settledRssKiB(relay);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (auto r = api.createRoom(); !r) {
      report("rooms_error", "room " + std::to_string(i) + ": " + r.error().message());
      return;
    }
  }
  // A waiting room lives 45 s without a status from its host: read the
  // figure right away.
  double tookSeconds = seconds(Clock::now() - t0);
  double after = settledRssKiB(relay);
  report("rooms_count", std::to_string(count));
  report("rooms_create_per_s", fmt(count / tookSeconds, 0));
  reportGrowth("rooms", before, after, count);
}

void measureIdleStreams(const std::string& relayUrl, const WatchedProcess& relay, int rooms, int perRoom) {
  std::string prefix = "streams_" + std::to_string(rooms * perRoom);
  auto ep = relayEndpoint(relayUrl);
  if (!ep) {
    report(prefix + "_error", "bad relay address");
    return;
  }
  RoomClient api(relayUrl);
  bool finished = runBounded(60, [&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<StreamPairs>> all;
    auto status = co_await openAndMeasure(api, *ep, relay, rooms, perRoom, prefix, all);
    if (!status) report(prefix + "_error", status.error().message());
    // The pairs' own coroutines end before the pairs go away.
    for (auto& p : all) p->cutAll();
    for (auto& p : all)
      while (p->running() > 0) co_await sleepSeconds(0.005);
  });
  if (!finished) report(prefix + "_error", "timed out");
}

}  // namespace relaybench
