/*
 * Plays both ends of a relayed stream inside one process. openControl starts readControl, which
 * spawns one accept for each announced stream id, while open dials the connect halves and then
 * waits for hosts_ to grow by the same number. Call openControl first, because without its reader
 * nothing answers the announcements. The coroutines share the vectors and plain int counters
 * without a lock, so they must all run on one thread.
 */
#include "stream_pairs.hpp"

#include "figures.hpp"

namespace relaybench {

using veloway::fail;

asio::awaitable<veloway::Status> StreamPairs::openControl(RoomClient& api) {
  auto control = co_await dialWs(relay_, providerTarget(room_), room_.host.token);
  if (!control) co_return fail("control link refused");
  control_ = std::move(control);
  // Counted before the spawn, so running() cannot read zero while the reader has yet to start;
  // readControl takes it back on exit.
  ++*running_;
  asio::co_spawn(co_await asio::this_coro::executor, readControl(control_), asio::detached);
  // Registration follows the upgrade; a connect before it would get 503.
  for (int i = 0; i < 200; ++i) {
    auto st = api.roomStatus(room_.host);
    if (!st) co_return fail(st.error().wrap("status"));
    if (st->providerOnline) co_return veloway::Status{};
    co_await sleepSeconds(0.01);
  }
  co_return fail("control link never registered");
}

asio::awaitable<void> StreamPairs::readControl(std::shared_ptr<Ws> control) {
  // This copy keeps the counter alive for the last decrement, even if the StreamPairs object is
  // gone by then.
  auto running = running_;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await control->async_read(buf, use_tuple);
    if (ec) break;
    auto id = announcedStream(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    if (!id) continue;
    ++*running;
    asio::co_spawn(co_await asio::this_coro::executor, accept(*id), asio::detached);
  }
  --*running;
}

asio::awaitable<void> StreamPairs::accept(std::string id) {
  auto running = running_;
  auto ws = co_await dialWs(relay_, acceptTarget(room_, id), room_.host.token);
  if (ws) {
    std::shared_ptr<Ws> host = std::move(ws);
    hosts_.push_back(host);
    if (onHost_) onHost_(host);
  } else {
    // Lets open() stop waiting early instead of sitting out its full time.
    ++acceptFailures_;
  }
  --*running;
}

asio::awaitable<veloway::Status> StreamPairs::open(int n, int parallel, std::function<void(std::shared_ptr<Ws>)> onHost) {
  onHost_ = std::move(onHost);
  // Taken before any dialling, since accepts land in hosts_ while connects are still under way.
  // With 4 hosts present and n = 8, the target is 12.
  size_t wantHosts = hosts_.size() + static_cast<size_t>(n);
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<int>(n);
  auto busy = std::make_shared<int>(0);
  auto failed = std::make_shared<int>(0);
  for (int w = 0; w < std::max(1, parallel); ++w) {
    ++*busy;
    asio::co_spawn(
        ex,
        [this, left, busy, failed]() -> asio::awaitable<void> {
          while (*left > 0) {
            // Claimed before the co_await, so workers that run meanwhile see the lower count and
            // exactly n dials are made in total.
            --*left;
            auto ws = co_await dialWs(relay_, connectTarget(room_), room_.partner.token);
            if (ws) partners_.push_back(std::move(ws));
            else ++*failed;
          }
          --*busy;
        },
        asio::detached);
  }
  while (*busy > 0) co_await sleepSeconds(0.002);
  if (*failed > 0) co_return fail(std::to_string(*failed) + " connect halves refused");
  // The relay gives an unaccepted stream up after 10 s.
  for (int i = 0; i < 5000 && hosts_.size() < wantHosts && acceptFailures_ == 0; ++i) co_await sleepSeconds(0.002);
  if (hosts_.size() < wantHosts)
    co_return fail("only " + std::to_string(hosts_.size()) + " of " + std::to_string(wantHosts) + " host halves accepted");
  co_return veloway::Status{};
}

// Pending reads fail once their sockets close, which ends readControl's loop. The counter drops
// only when those coroutines resume, so wait for running() to reach zero afterwards.
void StreamPairs::cutAll() {
  if (control_) cut(*control_);
  for (auto& p : partners_) cut(*p);
  for (auto& h : hosts_) cut(*h);
}

}  // namespace relaybench
