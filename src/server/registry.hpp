// Every live socket of a server, so that shutting the server down can cut
// them all at once, whatever state their handlers are in.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace veloway::server {

class Abortable {
 public:
  virtual ~Abortable() = default;
  // Closes the socket at once (posted to its executor); safe from any thread.
  virtual void abort() = 0;
};

class Registry {
 public:
  // A socket added once shutdown has begun is cut at once.
  void add(const std::shared_ptr<Abortable>& a) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        items_[a.get()] = a;
        return;
      }
    }
    a->abort();
  }
  void remove(Abortable* a) {
    std::lock_guard lock(mu_);
    items_.erase(a);
  }
  void abortAll() {
    std::vector<std::shared_ptr<Abortable>> live;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [p, w] : items_) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->abort();
  }

  // Connection handlers running; shutdown waits for them to drain.
  void sessionStarted() {
    std::lock_guard lock(mu_);
    ++sessions_;
  }
  void sessionEnded() {
    std::lock_guard lock(mu_);
    if (--sessions_ == 0) drained_.notify_all();
  }
  template <class Duration>
  bool waitDrained(Duration d) {
    std::unique_lock lock(mu_);
    return drained_.wait_for(lock, d, [&] { return sessions_ == 0; });
  }

  // Plain HTTP requests between their first byte and their answer; a
  // graceful shutdown lets them finish. Upgraded sockets are not counted.
  void requestStarted() {
    std::lock_guard lock(mu_);
    ++requests_;
  }
  void requestEnded() {
    std::lock_guard lock(mu_);
    if (--requests_ == 0) drained_.notify_all();
  }
  // From now on a connection closes after its current answer instead of
  // waiting for another request.
  void beginDrain() {
    std::lock_guard lock(mu_);
    draining_ = true;
  }
  bool draining() {
    std::lock_guard lock(mu_);
    return draining_;
  }
  template <class Duration>
  bool waitRequestsDone(Duration d) {
    std::unique_lock lock(mu_);
    return drained_.wait_for(lock, d, [&] { return requests_ == 0; });
  }

 private:
  std::mutex mu_;
  std::unordered_map<Abortable*, std::weak_ptr<Abortable>> items_;
  int sessions_ = 0;
  int requests_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
  std::condition_variable drained_;
};

}  // namespace veloway::server
