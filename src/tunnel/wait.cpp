/*
 * Sleeps on a timer that the end of the context cancels, so one wait covers both outcomes.
 */
#include "tunnel/wait.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;

asio::awaitable<bool> waitFor(Context ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  ContextWatch watch(ctx, ex, [&timer] { timer.cancel(); });
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancel that comes after the timer expired leaves ec clear, so the context is asked as well.
  co_return !ec && !watch.fired() && !ctx.done();
}

}  // namespace veloway::tunnel
