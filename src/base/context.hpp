// Context: a deadline plus a cancellation signal, handed to every call that
// waits on the network. Copies share the same state; children made with
// withTimeout/withDeadline/withCancel end when their parent ends.
//
// Blocking code asks done()/remaining() or sleeps with sleepFor(); code that
// needs to be woken (a socket to close, a timer to cancel) registers a
// callback with onCancel(). Asio code uses ContextWatch (asio_context.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace veloway {

struct ContextState;

inline const Error errCanceled = Error::define("context canceled");
inline const Error errDeadlineExceeded = Error::define("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends unless cancelled.
  Context();
  static Context background() { return Context(); }

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Ends this context and every child. Safe from any thread; idempotent.
  void cancel() const;

  bool cancelled() const;
  bool done() const;  // cancelled or past the deadline
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (zero when done, Clock::duration::max()
  // without a deadline).
  Clock::duration remaining() const;
  // errCanceled, errDeadlineExceeded, or nothing while the context is alive.
  std::optional<Error> err() const;

  // Waits d, or less when the context ends first. Returns true when the whole
  // wait passed and the context is still alive.
  bool sleepFor(Clock::duration d) const;

  // A registered callback runs once, on the thread that calls cancel(), when
  // this context or an ancestor is cancelled (not when the deadline passes:
  // deadlines are for the caller's own timer). Registering on a cancelled
  // context runs the callback at once. Destroying the Registration removes
  // the callback; if it is running on another thread, the destructor waits
  // for it to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<ContextState> s, unsigned long id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<ContextState> state_;
    unsigned long id_ = 0;
  };

  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<ContextState> state_;
};

}  // namespace veloway
