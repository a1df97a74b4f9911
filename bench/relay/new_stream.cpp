/*
 * Times the set-up of tunnel streams through the relay, strictly one at a time. A room is made
 * first over plain requests; then a single control link stays open while each round dials the
 * partner's half, reads the announcement from that link, dials the host's half and passes one byte
 * across. Samples go into the caller's vector as they are taken, so streams finished before a
 * failure or time-out still reach the printed figures.
 */
#include "new_stream.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "figures.hpp"
#include "report.hpp"
#include "stream_pairs.hpp"

namespace relaybench {

namespace {

// One stream after the other, each cut once its first byte arrived, so the
// room never nears its stream cap.
asio::awaitable<veloway::Status> timeStreams(RoomClient& api, tcp::endpoint ep, const ActiveRoom& room, int count,
                                             std::vector<double>& ms) {
  // Has to be up before the first partner dials, because the stream ids are announced on this
  // link.
  auto control = co_await dialWs(ep, providerTarget(room), room.host.token);
  if (!control) co_return veloway::fail("control link refused");
  // A completed handshake alone isn't taken as proof that the relay has the provider online, so
  // the room status is polled, with up to 200 pauses of 10 ms before giving up.
  for (int i = 0;; ++i) {
    auto st = api.roomStatus(room.host);
    if (!st) co_return veloway::fail(st.error().wrap("status"));
    if (st->providerOnline) break;
    if (i == 200) co_return veloway::fail("control link never registered");
    co_await sleepSeconds(0.01);
  }
  beast::flat_buffer buf;
  const char byte = 'x';
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto partner = co_await dialWs(ep, connectTarget(room), room.partner.token);
    if (!partner) co_return veloway::fail("connect half refused");
    // Reads append to the buffer, so without this the previous round's byte would stand in front
    // of the announcement.
    buf.clear();
    if (auto [ec, n] = co_await control->async_read(buf, use_tuple); ec) co_return veloway::fail("control link ended");
    auto id = announcedStream(beast::buffers_to_string(buf.data()));
    if (!id) co_return veloway::fail("announcement without a stream id");
    auto host = co_await dialWs(ep, acceptTarget(room, *id), room.host.token);
    if (!host) co_return veloway::fail("accept half refused");
    if (auto [ec, n] = co_await partner->async_write(asio::buffer(&byte, 1), use_tuple); ec) {
      co_return veloway::fail("partner write failed");
    }
    buf.clear();
    if (auto [ec, n] = co_await host->async_read(buf, use_tuple); ec) co_return veloway::fail("host read failed");
    // The sample spans both WebSocket handshakes, the announcement and the byte's passage; the
    // cuts below fall outside it.
    ms.push_back(seconds(Clock::now() - t0) * 1000);
    cut(*partner);
    cut(*host);
  }
  cut(*control);
  co_return veloway::Status{};
}

// Needs at least one value, since size() - 1 would wrap on an empty vector; measureNewStreams
// returns before calling it in that case. With 200 samples, p = 0.9 reads index 180, the 181st
// smallest.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

void measureNewStreams(const std::string& relayUrl, int count) {
  auto ep = relayEndpoint(relayUrl);
  if (!ep) {
    report("newstream_error", "bad relay address");
    return;
  }
  RoomClient api(relayUrl);
  auto room = makeActiveRoom(api);
  if (!room) {
    report("newstream_error", room.error().message());
    return;
  }
  std::vector<double> ms;
  bool finished = runBounded(120, [&]() -> asio::awaitable<void> {
    auto st = co_await timeStreams(api, *ep, *room, count, ms);
    if (!st) report("newstream_error", st.error().message());
  });
  if (!finished) report("newstream_error", "timed out");
  if (ms.empty()) return;
  report("newstream_count", std::to_string(ms.size()));
  report("newstream_p50_ms", fmt(percentile(ms, 0.5), 2));
  report("newstream_p90_ms", fmt(percentile(ms, 0.9), 2));
  report("newstream_mean_ms", fmt(std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()), 2));
}

}  // namespace relaybench
