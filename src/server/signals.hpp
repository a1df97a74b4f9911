// Wake-ups between threads and Asio coroutines. The hub runs under a plain
// mutex on any thread (handlers, the sweeper, tests); a coroutine waiting for
// it sleeps on a timer of its own executor, and the waking side only posts a
// cancel to that executor, so it never blocks and never touches the timer
// from a foreign thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace veloway::server {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// A re-armable wake-up for one waiting coroutine on one executor.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> make(Executor ex) { return std::shared_ptr<Waker>(new Waker(std::move(ex))); }

  // Any thread. A notify before the wait makes the next wait return at once.
  void notify() {
    if (flag_.exchange(true)) return;  // the waiter has not consumed the last one yet
    asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // On the executor: returns on notify or at t, whichever comes first.
  asio::awaitable<void> waitUntil(SteadyTime t) {
    if (!flag_.exchange(false)) {
      timer_.expires_at(t);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      flag_.store(false);
    }
  }

  const Executor& executor() const { return ex_; }

 private:
  explicit Waker(Executor ex) : ex_(std::move(ex)), timer_(ex_) {}
  Executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> flag_{false};
};

// A one-shot signal: raised once from any thread, awaited on one executor.
class Event {
 public:
  explicit Event(Executor ex) : waker_(Waker::make(std::move(ex))) {}
  void raise() {
    if (!set_.exchange(true)) waker_->notify();
  }
  bool isSet() const { return set_.load(); }
  // True when raised before t.
  asio::awaitable<bool> waitUntil(SteadyTime t) {
    while (!set_.load() && SteadyClock::now() < t) co_await waker_->waitUntil(t);
    co_return set_.load();
  }
  asio::awaitable<void> wait() { co_await waitUntil(SteadyTime::max()); }

 private:
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> set_{false};
};

// A one-slot handoff: the first value put is kept, later ones are ignored.
template <class T>
class Handoff {
 public:
  explicit Handoff(Executor ex) : ready_(std::move(ex)) {}
  void put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.raise();
  }
  // True when a value is there before t.
  asio::awaitable<bool> waitUntil(SteadyTime t) { co_return co_await ready_.waitUntil(t); }
  bool ready() const { return ready_.isSet(); }
  asio::awaitable<T> take() {
    co_await ready_.wait();
    std::lock_guard lock(mu_);
    co_return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  Event ready_;
};

}  // namespace veloway::server
