#include "tunnel/io_thread.hpp"

namespace veloway::tunnel {

IoThread::IoThread() : work_(io_.get_executor()) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        // A handler that throws must not take the process down; the rest of
        // the end keeps running.
      }
    }
    stopped_.set_value();
  });
}

IoThread::~IoThread() { finish(); }

void IoThread::finish() {
  if (!thread_.joinable()) return;
  auto done = stopped_.get_future();
  work_.reset();
  if (done.wait_for(kGrace) != std::future_status::ready) io_.stop();
  thread_.join();
}

}  // namespace veloway::tunnel
