#include "tunnel/pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>

#include "base/copy_buffer.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;

namespace {

struct PipeState {
  explicit PipeState(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // cancelled each time a copier stops
  int stopped = 0;
};

asio::awaitable<void> copy(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, std::shared_ptr<PipeState> st) {
  // Bytes are passed on as they arrive; the buffer only bounds one read.
  CopyBuffer buf;
  for (;;) {
    boost::system::error_code rec;
    std::uint8_t* at = buf.data(from->readReady());
    std::size_t n = co_await from->async_read_some(asio::buffer(at, buf.size()), asio::redirect_error(asio::use_awaitable, rec));
    if (n > 0) {
      boost::system::error_code wec;
      co_await asio::async_write(*to, asio::buffer(at, n), asio::redirect_error(asio::use_awaitable, wec));
      if (wec) break;
    }
    if (rec) break;
  }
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

asio::awaitable<void> Pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<PipeState>(ex);
  asio::co_spawn(ex, copy(a, b, st), asio::detached);
  asio::co_spawn(ex, copy(b, a, st), asio::detached);
  co_await waitStopped(*st, 1);
  a->close();
  b->close();
  co_await waitStopped(*st, 2);
}

}  // namespace veloway::tunnel
