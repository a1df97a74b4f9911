// RelaySlots: a cap on the partner's open relay sockets. A quick tunnel in
// front of the relay carries a bounded number of requests in flight, and
// each open stream socket of the partner (ready streams included) is one:
// past the bound the tunnel refuses new ones. Under the cap, a local
// connection that finds no free slot waits for one, first come first
// served, instead of failing; the pool refills only from slots that no
// connection waits for.
//
// Used on the consumer's loop only; waiting() may be read from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>

#include "base/context.hpp"

namespace veloway::tunnel {

class RelaySlots : public std::enable_shared_from_this<RelaySlots> {
 public:
  // One slot held; giving it back (on destruction) hands it to the first
  // waiting connection or, when none waits, reports it free.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(std::shared_ptr<RelaySlots> slots) : slots_(std::move(slots)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      release();
      slots_ = std::move(o.slots_);
      return *this;
    }
    ~Lease() { release(); }
    explicit operator bool() const { return slots_ != nullptr; }
    void release();

   private:
    std::shared_ptr<RelaySlots> slots_;
  };

  // limit 0: no cap. With a cap, onFree runs when a slot is given back and
  // no connection waits for it (on the loop, inside the give-back: it must
  // not give back a slot itself).
  RelaySlots(int limit, std::function<void()> onFree) : limit_(limit), onFree_(std::move(onFree)) {}

  // A slot if one is free and no connection waits for one.
  Lease tryTake();
  // Free slots nobody waits for (a large number without a cap).
  int spare() const;
  // Waits for a slot, in turn, until ctx ends (then an empty lease).
  boost::asio::awaitable<Lease> take(Context ctx);
  // Local connections waiting for a slot now.
  int waiting() const { return waitingCount_.load(); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex) {}
    boost::asio::steady_timer wake;
    bool granted = false;
  };
  void giveBack();
  void noteWaiting() { waitingCount_ = static_cast<int>(waiters_.size()); }

  int limit_;
  int used_ = 0;
  std::function<void()> onFree_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<int> waitingCount_{0};
};

}  // namespace veloway::tunnel
