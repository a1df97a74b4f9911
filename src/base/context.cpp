#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace veloway {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Context::Clock::time_point> deadline;
  unsigned long nextID = 1;
  std::vector<std::pair<unsigned long, std::function<void()>>> callbacks;
  // The callback being run by cancel(), and on which thread.
  unsigned long firingID = 0;
  std::thread::id firingThread;
  // Keeps this state linked to its parent's cancellation.
  Context::Registration parentLink;
};

namespace {

void cancelState(const std::shared_ptr<ContextState>& s) {
  std::unique_lock lock(s->mu);
  if (s->cancelled) return;
  s->cancelled = true;
  s->cv.notify_all();
  // Run callbacks one by one outside the lock, so they may cancel children
  // or touch other contexts; a Registration being destroyed meanwhile waits
  // for the one that is running.
  while (!s->callbacks.empty()) {
    auto [id, fn] = std::move(s->callbacks.front());
    s->callbacks.erase(s->callbacks.begin());
    s->firingID = id;
    s->firingThread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    s->firingID = 0;
    s->cv.notify_all();
  }
}

}  // namespace

Context::Context() : state_(std::make_shared<ContextState>()) {}

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<ContextState>();
  {
    std::lock_guard lock(state_->mu);
    s->deadline = state_->deadline;
  }
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  s->parentLink = onCancel([weak] {
    if (auto c = weak.lock()) cancelState(c);
  });
  return Context(std::move(s));
}

Context Context::withCancel() const { return child(std::nullopt); }
Context Context::withTimeout(Clock::duration d) const { return child(Clock::now() + d); }
Context Context::withDeadline(Clock::time_point t) const { return child(t); }

void Context::cancel() const { cancelState(state_); }

bool Context::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::done() const { return err().has_value(); }

Context::Clock::duration Context::remaining() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return Clock::duration::zero();
  if (!state_->deadline) return Clock::duration::max();
  return std::max(Clock::duration::zero(), *state_->deadline - Clock::now());
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return errCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return errDeadlineExceeded;
  return std::nullopt;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  bool bounded = state_->deadline && *state_->deadline < until;
  if (bounded) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  if (state_->cancelled) return false;
  return !bounded || Clock::now() < *state_->deadline;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return Registration();
  }
  unsigned long id = state_->nextID++;
  state_->callbacks.emplace_back(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ == 0) return;
  auto s = state_.lock();
  unsigned long id = std::exchange(id_, 0);
  state_.reset();
  if (!s) return;
  std::unique_lock lock(s->mu);
  auto it = std::find_if(s->callbacks.begin(), s->callbacks.end(), [&](auto& p) { return p.first == id; });
  if (it != s->callbacks.end()) {
    s->callbacks.erase(it);
    return;
  }
  if (s->firingThread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->firingID != id; });
  }
}

}  // namespace veloway
