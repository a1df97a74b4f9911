/*
 * Counts the slots in use and queues the coroutines that find none free. take() tries tryTake()
 * first, then parks on a timer set never to expire. Releasing a Lease runs giveBack(), which marks
 * the front waiter granted and cancels its timer to wake it.
 */
#include "tunnel/relay_slots.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/asio_context.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;

void RelaySlots::Lease::release() {
  if (auto s = std::exchange(slots_, nullptr)) s->giveBack();
}

RelaySlots::Lease RelaySlots::tryTake() {
  if (spare() <= 0) return {};
  ++used_;
  return Lease(shared_from_this());
}

int RelaySlots::spare() const {
  if (limit_ <= 0) return std::numeric_limits<int>::max();
  // Negative while connections queue: limit 2, 2 used and 3 waiting give -3, so tryTake() cannot
  // overtake them.
  return limit_ - used_ - static_cast<int>(waiters_.size());
}

void RelaySlots::giveBack() {
  // A waiting connection takes the slot over; it stays counted as used.
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    noteWaiting();
    w->granted = true;
    w->wake.cancel();
    return;
  }
  // Lowered before onFree_ runs, so spare() already counts this slot there.
  --used_;
  if (limit_ > 0 && onFree_) onFree_();
}

asio::awaitable<RelaySlots::Lease> RelaySlots::take(Context ctx) {
  if (auto lease = tryTake()) co_return lease;
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  w->wake.expires_at(asio::steady_timer::time_point::max());
  waiters_.push_back(w);
  noteWaiting();
  {
    ContextWatch watch(ctx, ex, [w] { w->wake.cancel(); });
    while (!w->granted && !watch.fired() && !ctx.done()) {
      boost::system::error_code ignored;
      co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  // The grant is checked before cancellation: giveBack() left the slot counted as used, so
  // dropping it here would lose it for good.
  if (w->granted) co_return Lease(self);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  noteWaiting();
  co_return Lease();
}

}  // namespace veloway::tunnel
