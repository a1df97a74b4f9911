// Short-lived background threads of the session service (exit checks,
// closing a temporary relay, the shutdown's leave). Each runs on a thread of
// its own; finished threads are joined whenever a new one starts, and the
// owner joins the rest when it goes away, so no thread outlives the state
// it uses.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veloway::service {

class Background {
 public:
  Background() = default;
  ~Background() { joinAll(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts fn on a new thread; false when no thread could be made (fn is
  // then not run). Never waits for a running task, so it may be called
  // with any lock held.
  bool spawn(std::move_only_function<void()> fn);

  // Waits for every task, also those started meanwhile.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace veloway::service
