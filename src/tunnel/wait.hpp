// A wait on the loop that ends early when a Context ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/context.hpp"

namespace veloway::tunnel {

// Waits d on the calling coroutine's executor. True when the whole wait
// passed and ctx is still alive.
boost::asio::awaitable<bool> waitFor(Context ctx, std::chrono::steady_clock::duration d);

}  // namespace veloway::tunnel
