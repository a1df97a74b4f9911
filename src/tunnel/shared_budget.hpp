// SharedBudget: the host's speed limit, one budget of bytes per second that
// every stream of the session draws on, both directions together.
//
// Both directions share it because every tunnelled byte crosses the host's
// own line twice, once in and once out (partner -> relay -> host -> proxy
// -> internet, and back): the sum of both directions is what each of the
// host's links carries, so a limit of N bytes per second keeps both its
// upload and its download at N.
//
// A copy loop asks for a grant before it reads and reads no more than it
// was granted, over one read or several; what it has not read when the
// stream ends goes back. When the budget is
// spent, loops wait instead of reading, so the bytes stay with the relay and
// the proxy (their sockets fill and the senders slow down) rather than
// piling up here. Waiting loops are served in turn, at most one quantum
// each, so one busy download cannot starve a page's small fetch.
//
// Not thread-safe: the budget lives on the loop of the tunnel end, like the
// streams that use it. Time comes from a BudgetClock, so that tests can run
// minutes of traffic in no time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace veloway::tunnel {

class BudgetClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~BudgetClock() = default;
  virtual TimePoint now() = 0;
  // Calls fn once, at t or soon after; a later call replaces an earlier
  // one that has not run yet.
  virtual void wakeAt(TimePoint t, std::function<void()> fn) = 0;
  // Drops a pending wake.
  virtual void cancelWake() = 0;
};

// The steady clock, waking through a timer on the given loop.
std::unique_ptr<BudgetClock> loopClock(const boost::asio::any_io_executor& ex);

class SharedBudget {
 public:
  using Grant = std::function<void(std::size_t)>;
  using Ticket = uint64_t;

  // The most one grant gives: a page's request waits behind at most one
  // quantum of each busy stream.
  static constexpr std::size_t kQuantum = 16 * 1024;
  // What the budget may save up while nobody uses it.
  static constexpr std::chrono::milliseconds kBurst{100};

  explicit SharedBudget(std::unique_ptr<BudgetClock> clock);
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  // 0: no limit. Waiting loops are released at once when the limit goes.
  void setRate(uint64_t bytesPerSecond);
  uint64_t rate() const { return rate_; }
  bool limited() const { return rate_ != 0 && !closed_; }

  // Asks for up to `want` bytes (want > 0). Returns the grant (> 0) when it
  // can be had at once. Otherwise returns 0, queues the caller behind those
  // already waiting and calls `grant` later with what it may read; `ticket`
  // then names the wait for cancel. Unlimited: `want` at once.
  std::size_t take(std::size_t want, Ticket& ticket, Grant grant);
  // Ends a wait: its grant is called with 0. Does nothing for a wait that
  // has been served already.
  void cancel(Ticket ticket);
  // Bytes granted but not read.
  void giveBack(std::size_t n);
  // Bytes read without a grant (a stream's first few bytes, read before
  // the stream has its proxy connection): paid for by the grants to come.
  void charge(std::size_t n);
  // Releases every wait with 0 and grants everything from now on.
  void close();

 private:
  struct Waiter {
    Ticket ticket;
    std::size_t want;
    Grant grant;
  };
  double capacity() const;
  void refill();
  void serve();
  void arm();

  std::unique_ptr<BudgetClock> clock_;
  uint64_t rate_ = 0;
  bool closed_ = false;
  double tokens_ = 0;
  BudgetClock::TimePoint last_{};
  std::deque<Waiter> waiting_;
  Ticket nextTicket_ = 1;
  bool serving_ = false;
};

}  // namespace veloway::tunnel
