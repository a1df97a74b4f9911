// Runs a coroutine on a loop from a test's thread and waits for its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <future>

#include "tunnel/io_thread.hpp"

namespace veloway::tunnel::testing {

template <class T>
T runOn(IoThread& io, boost::asio::awaitable<T> a) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(io.executor(), std::move(a), [&p](std::exception_ptr e, T v) {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value(std::move(v));
    }
  });
  return f.get();
}

inline void runOn(IoThread& io, boost::asio::awaitable<void> a) {
  std::promise<void> p;
  auto f = p.get_future();
  boost::asio::co_spawn(io.executor(), std::move(a), [&p](std::exception_ptr e) {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value();
    }
  });
  f.get();
}

}  // namespace veloway::tunnel::testing
