/*
 * Paces byte streams with a token bucket: tokens build up with elapsed time at the set rate, and
 * reads are paid for from them. A request that cannot be paid at once joins a first-come queue,
 * and a clock wake set for the moment the head becomes affordable runs the queue again. Tokens are
 * valid as of last_, so they are brought up to date before the rate or the balance is used. Grant
 * callbacks may call back into the budget, which is why queue entries are detached before they are
 * called.
 */
#include "tunnel/shared_budget.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cmath>

namespace veloway::tunnel {

namespace asio = boost::asio;

namespace {

class LoopClock final : public BudgetClock {
 public:
  explicit LoopClock(const asio::any_io_executor& ex) : timer_(ex) {}
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wakeAt(TimePoint t, std::function<void()> fn) override {
    timer_.expires_at(t);
    // Moving the expiry or cancelling ends the pending wait with an error, so a replaced wake does
    // not call its fn.
    timer_.async_wait([fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }
  void cancelWake() override { timer_.cancel(); }

 private:
  // Destroyed with the tunnel end's state, which its owner releases after
  // the loop has stopped and before the loop's io_context goes.
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<BudgetClock> loopClock(const asio::any_io_executor& ex) { return std::make_unique<LoopClock>(ex); }

SharedBudget::SharedBudget(std::unique_ptr<BudgetClock> clock) : clock_(std::move(clock)) { last_ = clock_->now(); }

double SharedBudget::capacity() const {
  const double burst = static_cast<double>(rate_) * std::chrono::duration<double>(kBurst).count();
  // The floor of one quantum keeps low rates working: at 50,000 bytes per second the burst is only
  // 5,000, and a waiter wanting 16,384 would never be covered.
  return std::max(burst, static_cast<double>(kQuantum));
}

void SharedBudget::refill() {
  const auto now = clock_->now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  if (elapsed > 0) tokens_ = std::min(capacity(), tokens_ + elapsed * static_cast<double>(rate_));
}

void SharedBudget::setRate(uint64_t bytesPerSecond) {
  if (closed_) return;
  // Settles the time so far at the old rate. Coming from unlimited this adds nothing but moves
  // last_ forward, so that time earns no tokens.
  refill();
  rate_ = bytesPerSecond;
  if (rate_ == 0) {
    clock_->cancelWake();
    tokens_ = 0;
    // Everyone waiting may read as much as they asked for.
    auto released = std::move(waiting_);
    waiting_.clear();
    for (auto& w : released) w.grant(w.want);
    return;
  }
  tokens_ = std::min(tokens_, capacity());
  serve();
}

std::size_t SharedBudget::take(std::size_t want, Ticket& ticket, Grant grant) {
  if (!limited()) return want;
  want = std::min(want, kQuantum);
  refill();
  // A newcomer queues behind existing waiters even when the tokens would cover it, or small
  // requests could overtake the head for ever.
  if (waiting_.empty() && tokens_ >= static_cast<double>(want)) {
    tokens_ -= static_cast<double>(want);
    return want;
  }
  ticket = nextTicket_++;
  waiting_.push_back(Waiter{ticket, want, std::move(grant)});
  if (waiting_.size() == 1) arm();
  return 0;
}

void SharedBudget::cancel(Ticket ticket) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiting_.end()) return;
  Grant g = std::move(it->grant);
  const bool head = it == waiting_.begin();
  // Erased before the grant runs, because the callback may change the queue and invalidate the
  // iterator.
  waiting_.erase(it);
  g(0);
  if (head) serve();
}

void SharedBudget::giveBack(std::size_t n) {
  if (!limited() || n == 0) return;
  refill();
  tokens_ = std::min(capacity(), tokens_ + static_cast<double>(n));
  if (!waiting_.empty() && tokens_ >= static_cast<double>(waiting_.front().want)) serve();
}

void SharedBudget::charge(std::size_t n) {
  if (!limited()) return;
  refill();
  // The balance may go below zero. A wake already set then comes too early, and serve simply arms
  // a later one.
  tokens_ -= static_cast<double>(n);
}

// Grants the waiters in turn for as long as the budget covers the next one.
void SharedBudget::serve() {
  if (serving_) return;  // a grant that gives back at once re-enters here
  serving_ = true;
  refill();
  while (!waiting_.empty() && tokens_ >= static_cast<double>(waiting_.front().want)) {
    Waiter w = std::move(waiting_.front());
    waiting_.pop_front();
    tokens_ -= static_cast<double>(w.want);
    w.grant(w.want);
  }
  serving_ = false;
  arm();
}

// Wakes when the budget will cover the first waiter.
void SharedBudget::arm() {
  if (waiting_.empty() || rate_ == 0) {
    clock_->cancelWake();
    return;
  }
  const double missing = std::max(0.0, static_cast<double>(waiting_.front().want) - tokens_);
  const auto wait = std::chrono::duration<double>(missing / static_cast<double>(rate_));
  // Rounded up so that the wake does not come just short of the needed tokens. With 6,384 tokens,
  // a want of 16,384 and 100,000 bytes per second, it is 0.1 s after last_.
  const auto at = last_ + std::chrono::ceil<std::chrono::steady_clock::duration>(wait);
  clock_->wakeAt(at, [this] { serve(); });
}

void SharedBudget::close() {
  // Set before the grants run, so a callback that asks again gets its bytes at once instead of
  // queueing.
  closed_ = true;
  clock_->cancelWake();
  auto released = std::move(waiting_);
  waiting_.clear();
  for (auto& w : released) w.grant(0);
}

}  // namespace veloway::tunnel
