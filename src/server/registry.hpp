// Every live socket of a server, so that shutting the server down can cut
// them all at once, whatever state their handlers are in; and the HTTP
// connections that wait on their peer, which the accept loop cuts first when
// the process runs out of descriptors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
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
    stopWaitingLocked(a);
  }

  // a is an HTTP connection waiting for a request or for the rest of one
  // from now on (it goes behind every other waiting one).
  void waiting(const std::shared_ptr<Abortable>& a) {
    std::lock_guard lock(mu_);
    stopWaitingLocked(a.get());
    waitingSince_[a.get()] = nextWaiting_;
    waiting_.emplace(nextWaiting_++, a);
  }
  // a is in a WebSocket handler's hands, or gone.
  void working(Abortable* a) {
    std::lock_guard lock(mu_);
    stopWaitingLocked(a);
  }
  // Cuts up to n waiting connections, those waiting longest first; how many.
  // Called when descriptors have run out: UBSan's vptr check cannot work then
  // (it probes memory through a pipe it cannot create, and calls every live
  // object invalid), so it is off here; the objects are held alive above.
  __attribute__((no_sanitize("vptr"))) size_t cutWaiting(size_t n) {
    std::vector<std::shared_ptr<Abortable>> cut;
    {
      std::lock_guard lock(mu_);
      while (cut.size() < n && !waiting_.empty()) {
        auto it = waiting_.begin();
        if (auto s = it->second.lock()) {
          waitingSince_.erase(s.get());
          cut.push_back(std::move(s));
        }
        waiting_.erase(it);
      }
    }
    for (auto& s : cut) s->abort();
    return cut.size();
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
  void stopWaitingLocked(Abortable* a) {
    if (auto it = waitingSince_.find(a); it != waitingSince_.end()) {
      waiting_.erase(it->second);
      waitingSince_.erase(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<Abortable*, std::weak_ptr<Abortable>> items_;
  std::map<uint64_t, std::weak_ptr<Abortable>> waiting_;  // by when they started waiting
  std::unordered_map<Abortable*, uint64_t> waitingSince_;
  uint64_t nextWaiting_ = 0;
  int sessions_ = 0;
  int requests_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
  std::condition_variable drained_;
};

}  // namespace veloway::server
