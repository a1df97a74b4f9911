#include "service/background.hpp"

#include <system_error>

namespace veloway::service {

bool Background::spawn(std::move_only_function<void()> fn) {
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  // A task marks itself done as its very last step, so joining a finished
  // one only waits for its thread to exit.
  std::erase_if(tasks_, [&](Task& t) {
    if (!t.done->load()) return false;
    finished.push_back(std::move(t));
    return true;
  });
  for (Task& t : finished) t.thread.join();

  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread th([fn = std::move(fn), done]() mutable {
      fn();
      fn = nullptr;  // whatever the task held is released before it counts as done
      done->store(true);
    });
    tasks_.push_back(Task{std::move(th), std::move(done)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Background::joinAll() {
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& t : all) t.thread.join();
  }
}

}  // namespace veloway::service
