// A user-space delay line for the benchmark: a TCP forwarder that holds
// every chunk it reads for a set time before passing it on, in each
// direction of each connection, so a peer behind it looks that far away.
// Timers only: no root and no netem needed. Prints "PORT <n>".
//
// A network costs the machines at its ends nothing, but this line shares the
// benchmark's cores with them, so it keeps its own part small:
// - a chunk's time counts from when the kernel received it (SO_TIMESTAMPNS),
//   not from when this process got round to reading it, and the line's
//   timer wakes it a little early and it waits out the rest on the clock
//   (waking from a 20 ms sleep takes this machine a third of a millisecond
//   or so): the line's own wake-ups add as little as they can to the
//   distance it stands for;
// - one timer serves every connection (all chunks wait the same time, so
//   they come due nearly in the order they arrived), and what is due on a
//   connection goes out in one write: a burst of new connections, which the
//   tunnel opens one per stream, costs the line little more than its
//   accepts and connects.
//
//   dp_delay --target HOST:PORT --delay-ms N [--listen HOST:PORT]
#include <sys/prctl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "net_util.hpp"
#include "stop_signal.hpp"

using namespace benchlib;

namespace {

using Duration = Clock::duration;

// Bytes in flight per direction before reading pauses: enough for any
// benchmark's latency test, and a bound on memory for its bulk tests.
constexpr std::size_t kMaxInFlight = 8 << 20;
constexpr std::size_t kReadSize = 64 * 1024;
// How much earlier than a chunk's time the timer wakes the line.
constexpr Duration kWakeEarly = std::chrono::microseconds(300);

// One direction of one connection. The reader hands chunks to the schedule;
// the schedule hands them back here once due; the writer sends them.
struct Line {
  explicit Line(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::deque<std::vector<unsigned char>> due;  // time has come, not written yet
  std::size_t waiting = 0;                      // chunks still in the schedule
  std::size_t inFlight = 0;                     // bytes read, not yet written
  Clock::time_point lastDue{};                  // keeps the line's own order
  bool readerDone = false;
  bool ended = false;
  asio::steady_timer wake;  // cancelled whenever the reader or writer may go on
};

// Every chunk of every connection, earliest first, behind one timer.
class Schedule {
 public:
  explicit Schedule(const asio::any_io_executor& ex) : timer_(ex) {}

  void add(const std::shared_ptr<Line>& line, Clock::time_point due, std::vector<unsigned char> bytes) {
    ++line->waiting;
    queue_.push(Pending{due, next_++, line, std::move(bytes)});
    if (!armed_ || due < armedFor_) arm();
  }

 private:
  struct Pending {
    Clock::time_point due;
    std::uint64_t seq;  // arrival order among equal times
    std::shared_ptr<Line> line;
    std::vector<unsigned char> bytes;
  };
  struct Later {
    bool operator()(const Pending& a, const Pending& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  void arm() {
    armed_ = true;
    armedFor_ = queue_.top().due;
    timer_.expires_at(armedFor_ - kWakeEarly);  // cancels a wait for a later time
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      armed_ = false;
      fire();
    });
  }

  void fire() {
    auto now = Clock::now();
    if (!queue_.empty() && queue_.top().due > now && queue_.top().due - now <= kWakeEarly) {
      while ((now = Clock::now()) < queue_.top().due) {
      }
    }
    while (!queue_.empty() && queue_.top().due <= now) {
      // The heap's top is const; its bytes move out before it is popped.
      auto& top = const_cast<Pending&>(queue_.top());
      auto line = std::move(top.line);
      auto bytes = std::move(top.bytes);
      queue_.pop();
      --line->waiting;
      if (line->ended) continue;
      line->due.push_back(std::move(bytes));
      line->wake.cancel();
    }
    if (!queue_.empty()) arm();
  }

  std::priority_queue<Pending, std::vector<Pending>, Later> queue_;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armedFor_{};
  std::uint64_t next_ = 0;
};

// When the kernel received what recvmsg just returned, on this process's
// steady clock; `now` when the message carries no stamp.
Clock::time_point arrival(msghdr& msg, Clock::time_point now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{}, wall{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto age = std::chrono::seconds(wall.tv_sec - stamp.tv_sec) +
                     std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
    // A wall clock that stepped meanwhile says nothing useful.
    if (age < Duration::zero() || age > std::chrono::seconds(1)) return now;
    return now - std::chrono::duration_cast<Duration>(age);
  }
  return now;
}

asio::awaitable<void> readSide(tcp::socket& from, std::shared_ptr<Line> line, Schedule& schedule, Duration delay) {
  const int on = 1;
  ::setsockopt(from.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    while (line->inFlight > kMaxInFlight && !line->ended) co_await line->wake.async_wait(use_tuple);
    if (line->ended) break;
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) break;
    iovec iov{buf.get(), kReadSize};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(from.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    auto due = std::max(arrival(msg, Clock::now()) + delay, line->lastDue);
    line->lastDue = due;
    line->inFlight += static_cast<std::size_t>(n);
    schedule.add(line, due, {buf.get(), buf.get() + n});
  }
  line->readerDone = true;
  line->wake.cancel();
}

asio::awaitable<void> writeSide(tcp::socket& to, std::shared_ptr<Line> line) {
  std::deque<std::vector<unsigned char>> batch;
  std::vector<asio::const_buffer> buffers;
  while (!line->ended) {
    if (line->due.empty()) {
      if (line->readerDone && line->waiting == 0) break;
      line->wake.expires_at(Clock::time_point::max());
      co_await line->wake.async_wait(use_tuple);
      continue;
    }
    batch.swap(line->due);
    buffers.clear();
    std::size_t bytes = 0;
    for (const auto& c : batch) {
      buffers.emplace_back(asio::buffer(c));
      bytes += c.size();
    }
    auto [ec, n] = co_await asio::async_write(to, buffers, use_tuple);
    batch.clear();
    line->inFlight -= bytes;
    line->wake.cancel();
    if (ec) break;
  }
}

asio::awaitable<void> forward(tcp::socket client, tcp::endpoint target, Schedule& schedule, Duration delay) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket server(ex);
  if (auto [ec] = co_await server.async_connect(target, use_tuple); ec) co_return;
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  auto up = std::make_shared<Line>(ex), down = std::make_shared<Line>(ex);
  int running = 4, writersEnded = 0;
  auto done = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  auto run = [&](asio::awaitable<void> a, bool writer) {
    asio::co_spawn(ex, std::move(a), [&running, &writersEnded, writer, done](std::exception_ptr) {
      --running;
      if (writer) ++writersEnded;
      done->cancel();
    });
  };
  run(readSide(client, up, schedule, delay), false);
  run(writeSide(server, up), true);
  run(readSide(server, down, schedule, delay), false);
  run(writeSide(client, down), true);
  // No half-close: once one direction has delivered its last byte (or
  // failed), the connection ends, as on the tunnel's paths.
  bool closed = false;
  while (running > 0) {
    co_await done->async_wait(use_tuple);
    done->expires_at(Clock::time_point::max());
    if (writersEnded > 0 && !closed) {
      closed = true;
      boost::system::error_code ignored;
      client.close(ignored);
      server.close(ignored);
      for (auto* line : {up.get(), down.get()}) {
        line->ended = line->readerDone = true;
        line->due.clear();
        line->wake.cancel();
      }
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& ln, tcp::endpoint target, Schedule& schedule, Duration delay) {
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(ln.get_executor(), forward(std::move(s), target, schedule, delay), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dpbench::blockStopSignals();
  std::optional<tcp::endpoint> target;
  double delayMs = -1;
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--target") target = parseEndpoint(v);
    else if (a == "--delay-ms") delayMs = std::stod(v);
    else if (a == "--listen") listen = v;
  }
  auto at = parseEndpoint(listen);
  if (!target || !at || delayMs < 0) {
    std::fprintf(stderr, "usage: dp_delay --target HOST:PORT --delay-ms N [--listen HOST:PORT]\n");
    return 2;
  }
  // Timer slack is per thread and inherited: set before the loop's thread.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  asio::io_context io(1);
  tcp::acceptor ln(io, *at);
  Schedule schedule(io.get_executor());
  const auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(delayMs));
  asio::co_spawn(io, acceptLoop(ln, *target, schedule, delay), asio::detached);
  std::printf("PORT %u\n", static_cast<unsigned>(ln.local_endpoint().port()));
  std::fflush(stdout);
  std::thread loop([&] { io.run(); });
  dpbench::untilStopped(std::chrono::milliseconds(1000), [] {});
  asio::post(io, [&] { ln.close(); });
  io.stop();
  loop.join();
}
