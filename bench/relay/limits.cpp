/*
 * Measures a relay process from outside, by opening many silent keep-alive connections to it and
 * reading its figures from /proc and process samples. The first measurement opens the connections
 * one by one, compares resident memory before and after, and can then time how long the relay
 * takes to end them. The second keeps a crowd of coroutines reconnecting until the relay's
 * descriptor count levels off, then sends timed health requests alongside them. Both rest on the
 * same pair of steps: one request that leaves its socket open, and a read that ends only when the
 * connection does.
 */
#include "limits.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "relay_ws.hpp"
#include "report.hpp"

namespace relaybench {

namespace {

// No Connection header is sent: HTTP/1.1 keeps a connection open by default, which is what lets
// these sockets go idle after the answer.
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  // The error_code forms keep a process that has gone, or a directory that can't be read, from
  // throwing. If the directory can't be opened the loop never runs and the count is 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// One keep-alive /health request on a new connection; the socket once the
// answer is in, or nothing.
asio::awaitable<std::unique_ptr<tcp::socket>> healthOnce(tcp::endpoint ep) {
  auto s = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
  auto [ec] = co_await s->async_connect(ep, use_tuple);
  if (ec) co_return nullptr;
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(kHealth), use_tuple);
  if (wec) co_return nullptr;
  std::string got;
  // Only this text or a read error ends the wait. An answer without it keeps the coroutine here
  // until the connection ends, so callers need a time limit of their own.
  auto [rec, rn] = co_await asio::async_read_until(*s, asio::dynamic_buffer(got), "\"status\":\"ok\"", use_tuple);
  if (rec) co_return nullptr;
  co_return s;
}

// Resolves when the peer ends the socket (EOF or reset).
asio::awaitable<void> untilCut(tcp::socket& s) {
  // Bytes that arrive are dropped. Closing the socket on this side fails the read too, and the
  // clean-up in measureIdleConnections relies on that.
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
  }
}

// Blocks the calling thread rather than suspending the coroutine, so nothing else on that thread
// runs during these 300 ms. The relay is another process and carries on.
double settledRssKiB(const WatchedProcess& p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return benchlib::sample(p).rssKiB;
}

// Takes a copy because sorting reorders it. With 10 values, q = 0.5 picks index 5, the sixth
// smallest; q = 1.0 gives index 10, which the clamp turns into 9, the maximum.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

void measureIdleConnections(const std::string& relayUrl, const WatchedProcess& relay, int count,
                            double cutWaitSeconds) {
  auto ep = relayEndpoint(relayUrl);
  if (!ep) {
    report("idle_error", "bad relay address");
    return;
  }
  // The wait for cuts is added to the 60 s, so a long idle limit doesn't eat into the time for
  // opening connections.
  bool finished = runBounded(60 + cutWaitSeconds, [&]() -> asio::awaitable<void> {
    // One connection first, so that the first allocations are in the
    // starting figure.
    auto warm = co_await healthOnce(*ep);
    double before = settledRssKiB(relay);
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < count; ++i) {
      auto s = co_await healthOnce(*ep);
      if (!s) {
        report("idle_error", "connection " + std::to_string(i) + " got no answer");
        co_return;
      }
      idle.push_back(std::move(s));
    }
    // Taken before the 300 ms settling pause, so that pause counts as idle time in the cut
    // figures.
    const auto lastRequest = Clock::now();
    double after = settledRssKiB(relay);
    report("idle_count", std::to_string(count));
    report("idle_rss_before_KiB", fmt(before, 0));
    report("idle_added_MiB", fmt((after - before) / 1024, 1));
    // Growth from 20000 to 30240 KiB over 1000 connections prints 10.0 MiB added and 10.24 KiB
    // each.
    report("idle_KiB_each", fmt((after - before) / count, 2));
    report("idle_fds", std::to_string(openDescriptors(relay.pid)));
    if (cutWaitSeconds <= 0) co_return;

    int cut = 0;
    double lastCut = 0;
    const auto ex = co_await asio::this_coro::executor;
    for (auto& s : idle) {
      // Each reader adds one to cut when its connection ends and overwrites lastCut, which
      // therefore ends up as the time of the latest cut.
      asio::co_spawn(ex, untilCut(*s), [&](std::exception_ptr) {
        ++cut;
        lastCut = seconds(Clock::now() - lastRequest);
      });
    }
    const auto end = lastRequest + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cutWaitSeconds));
    while (cut < count && Clock::now() < end) co_await sleepSeconds(0.05);
    report("idle_cut", std::to_string(cut));
    report("idle_cut_after_s", cut == count ? fmt(lastCut, 1) : "never");
    // Connections the relay left open are closed here so that their readers finish. The loop below
    // must see all of them end, because their handlers write to locals of this coroutine.
    for (auto& s : idle) {
      boost::system::error_code ec;
      s->close(ec);
    }
    while (cut < count) co_await sleepSeconds(0.01);
  });
  if (!finished) report("idle_error", "timed out");
}

void measureAtDescriptorLimit(const std::string& relayUrl, const WatchedProcess& relay, int attackers,
                              double windowSeconds) {
  auto ep = relayEndpoint(relayUrl);
  if (!ep) {
    report("limit_error", "bad relay address");
    return;
  }
  // A single thread runs this context, so the coroutines share stop, holding and live without a
  // lock.
  asio::io_context io;
  bool stop = false;
  int holding = 0;  // connections answered and not yet cut
  std::vector<std::shared_ptr<tcp::socket>> live(attackers);
  // Each attacker holds one silent keep-alive connection and opens a new one
  // as soon as the relay cuts it (or refuses it).
  auto attacker = [&](int slot) -> asio::awaitable<void> {
    while (!stop) {
      auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
      // Stored before connecting, so that the final clean-up can reach the socket at whatever
      // stage it is.
      live[slot] = s;
      auto [ec] = co_await s->async_connect(*ep, use_tuple);
      if (ec) {
        // Pauses after a failed connect, so that refused attempts don't become a busy loop.
        co_await sleepSeconds(0.01);
        continue;
      }
      co_await asio::async_write(*s, asio::buffer(kHealth), use_tuple);
      std::string got;
      auto [rec, rn] = co_await asio::async_read_until(*s, asio::dynamic_buffer(got), "\"status\":\"ok\"", use_tuple);
      if (rec) continue;
      ++holding;
      co_await untilCut(*s);
      --holding;
    }
  };
  for (int i = 0; i < attackers; ++i) asio::co_spawn(io, attacker(i), asio::detached);

  auto run = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Until the relay holds as many descriptors as it may.
    size_t fds = 0, prev = 0;
    // Polls every 50 ms for at most 10 s. Two equal counts in a row end the wait, but not before
    // the twelfth poll (0.6 s), since the count may also stand still before the connections build
    // up.
    for (int i = 0; i < 200; ++i) {
      co_await sleepSeconds(0.05);
      fds = openDescriptors(relay.pid);
      if (i > 10 && fds == prev) break;
      prev = fds;
    }
    report("limit_fds_reached", std::to_string(fds));
    auto cpu0 = benchlib::sample(relay);
    auto t0 = Clock::now();
    std::vector<double> latencies;
    int failed = 0;
    size_t maxFds = 0;
    while (seconds(Clock::now() - t0) < windowSeconds) {
      // A probe gives up after 2 s; over 1 s counts as not answering. One
      // that is given up may still finish later: its state is shared.
      struct Probe {
        explicit Probe(const asio::any_io_executor& e) : timer(e, std::chrono::seconds(2)) {}
        asio::steady_timer timer;
        bool answered = false;
      };
      auto probe = std::make_shared<Probe>(ex);
      const auto start = Clock::now();
      asio::co_spawn(ex, healthOnce(*ep), [probe](std::exception_ptr, std::unique_ptr<tcp::socket> s) {
        probe->answered = s != nullptr;
        probe->timer.cancel();
      });
      // Expiry and cancellation both resume here, so the wait's own result says nothing; the
      // answered flag tells them apart.
      co_await probe->timer.async_wait(use_tuple);
      const double ms = seconds(Clock::now() - start) * 1000;
      const bool answered = probe->answered;
      // An answer after 1500 ms has answered set but still counts as failed and stays out of the
      // latencies.
      if (answered && ms <= 1000) {
        latencies.push_back(ms);
      } else {
        ++failed;
      }
      maxFds = std::max(maxFds, openDescriptors(relay.pid));
      // Keeps probe starts about 100 ms apart: after a 30 ms probe it sleeps 70 ms, after one
      // longer than 100 ms not at all.
      co_await sleepSeconds(std::max(0.0, 0.1 - ms / 1000));
    }
    auto cpu1 = benchlib::sample(relay);
    const double wall = seconds(Clock::now() - t0);
    report("limit_attackers", std::to_string(attackers));
    report("limit_holding", std::to_string(holding));
    report("limit_fds_max", std::to_string(maxFds));
    report("limit_health_probes", std::to_string(latencies.size() + failed));
    report("limit_health_failed", std::to_string(failed));
    report("limit_health_p50_ms", latencies.empty() ? "-" : fmt(percentile(latencies, 0.5), 1));
    report("limit_health_max_ms", latencies.empty() ? "-" : fmt(percentile(latencies, 1.0), 1));
    // Share of one core: 2.5 CPU seconds over 5 s of wall time prints 50, and several busy threads
    // can push it past 100.
    report("limit_relay_cpu_pct", fmt(100 * (cpu1.cpuSeconds - cpu0.cpuSeconds) / wall, 0));
    // An attacker woken by the closes below finds stop set and leaves its loop instead of
    // reconnecting.
    stop = true;
    for (auto& s : live) {
      boost::system::error_code ec;
      if (s) s->close(ec);
    }
  };
  // Runs whether the measurement returns or throws. Without the stop, pending attackers would keep
  // the context busy until the time limit below.
  asio::co_spawn(io, run(), [&](std::exception_ptr) { io.stop(); });
  io.run_for(std::chrono::seconds(30) + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(windowSeconds)));
}

}  // namespace relaybench
