// The event loop of one tunnel end: an io_context run by one thread of its
// own. All sockets of the end live on it, so none of them needs a strand or
// a lock; one core encrypts far more than a proxy link carries.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace veloway::tunnel {

class IoThread {
 public:
  IoThread();
  // Lets the work still under way finish on its own for up to `grace`
  // (closed sockets finish at once; closing handshakes take a moment), then
  // stops the loop and joins the thread; what is left is destroyed with the
  // io_context. Must not run on the loop's own thread.
  ~IoThread();
  // What the destructor does up to the join, so that an owner can let go of
  // objects bound to the loop (timers) while its io_context still exists.
  // Idempotent; must not run on the loop's own thread.
  void finish();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  bool runningHere() { return io_.get_executor().running_in_this_thread(); }

  static constexpr std::chrono::seconds kGrace{5};

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::promise<void> stopped_;
  std::thread thread_;
};

}  // namespace veloway::tunnel
