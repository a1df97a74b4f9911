// Bridges a Context into Asio: ContextWatch runs a function on an executor
// when the context is cancelled or its deadline passes, typically closing a
// socket or cancelling a timer so that the pending operation completes.
//
//   ContextWatch watch(ctx, sock.get_executor(), [&] { sock.close(); });
//   co_await sock.async_read_some(...);   // ends promptly when ctx ends
//
// The watch must be destroyed on its executor, before the objects its
// function touches.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "base/context.hpp"

namespace veloway {

class ContextWatch {
 public:
  ContextWatch(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> fn)
      : st_(std::make_shared<State>(ex, std::move(fn))) {
    if (auto d = ctx.deadline()) {
      st_->timer.expires_at(*d);
      st_->timer.async_wait([st = st_](boost::system::error_code ec) {
        if (!ec) st->fire();
      });
    }
    reg_ = ctx.onCancel([st = st_, ex] { boost::asio::post(ex, [st] { st->fire(); }); });
  }
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;
  ~ContextWatch() {
    reg_.reset();
    st_->alive = false;
    st_->timer.cancel();
  }

  // True once the function has run.
  bool fired() const { return st_->fired; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> f) : timer(ex), fn(std::move(f)) {}
    void fire() {
      if (!alive || fired) return;
      fired = true;
      fn();
    }
    boost::asio::steady_timer timer;
    std::function<void()> fn;
    bool alive = true;
    bool fired = false;
  };
  std::shared_ptr<State> st_;
  Context::Registration reg_;
};

}  // namespace veloway
