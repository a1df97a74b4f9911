#include "tunnel/pipe.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>

#include "base/copy_buffer.hpp"
#include "tunnel/shared_budget.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;

namespace {

struct PipeState {
  explicit PipeState(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // cancelled each time a copier stops
  int stopped = 0;
  // The budget waits of the two copiers, so that the end of the stream
  // can end them.
  SharedBudget::Ticket waits[2] = {0, 0};
};

// Waits for the budget's grant: what the copier may read, 0 when the wait
// was ended.
template <class Token>
auto asyncGrant(SharedBudget& budget, std::size_t want, SharedBudget::Ticket& ticket, Token&& token) {
  return asio::async_initiate<Token, void(std::size_t)>(
      [&budget, want, &ticket](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        const std::size_t now = budget.take(want, ticket, [h, ex](std::size_t n) {
          asio::post(ex, [h, n] { std::move(*h)(n); });
        });
        if (now > 0) asio::post(ex, [h, now] { std::move(*h)(now); });
      },
      token);
}

asio::awaitable<void> copy(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, std::shared_ptr<PipeState> st,
                           PipeFlow flow, int side) {
  // Bytes are passed on as they arrive; the buffer only bounds one read.
  CopyBuffer buf;
  std::atomic<uint64_t>* count = side == 0 ? flow.countAB : flow.countBA;
  StreamTap* tap = flow.tap;
  // Granted bytes not read yet. A read may bring less than was granted (a
  // TLS record, a short packet); the rest is used by the next reads before
  // the copier queues again, so a stream of small reads gets as many bytes
  // per turn as one of large reads.
  std::size_t credit = 0;
  for (;;) {
    boost::system::error_code rec;
    std::uint8_t* at = buf.data(from->readReady());
    std::size_t want = buf.size();
    if (flow.budget != nullptr && flow.budget->limited()) {
      if (credit == 0) {
        // An idle stream asks for what its small buffer holds, a busy one
        // for a whole quantum.
        credit = co_await asyncGrant(*flow.budget, want, st->waits[side], asio::use_awaitable);
        st->waits[side] = 0;
        if (credit == 0 || st->stopped > 0) break;
      }
      want = std::min(want, credit);
    } else {
      credit = 0;
    }
    std::size_t n = co_await from->async_read_some(asio::buffer(at, want), asio::redirect_error(asio::use_awaitable, rec));
    credit -= std::min(credit, n);
    if (n > 0) {
      if (count != nullptr) count->fetch_add(n, std::memory_order_relaxed);
      if (tap != nullptr) {
        tap->passed(n);
        if (side == 0 && !tap->look({at, n})) break;
      }
      boost::system::error_code wec;
      co_await asio::async_write(*to, asio::buffer(at, n), asio::redirect_error(asio::use_awaitable, wec));
      if (wec) break;
    }
    if (rec) break;
  }
  if (flow.budget != nullptr && credit > 0) flow.budget->giveBack(credit);
  ++st->stopped;
  st->wake.cancel();
}

asio::awaitable<void> waitStopped(PipeState& st, int n) {
  while (st.stopped < n) {
    boost::system::error_code ignored;
    co_await st.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<void> Pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b, PipeFlow flow) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<PipeState>(ex);
  asio::co_spawn(ex, copy(a, b, st, flow, 0), asio::detached);
  asio::co_spawn(ex, copy(b, a, st, flow, 1), asio::detached);
  co_await waitStopped(*st, 1);
  a->close();
  b->close();
  // A copier waiting for the budget reads nothing more.
  if (flow.budget != nullptr) {
    for (auto t : st->waits) {
      if (t != 0) flow.budget->cancel(t);
    }
  }
  co_await waitStopped(*st, 2);
}

}  // namespace veloway::tunnel
