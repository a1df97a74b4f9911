// Runs a function when leaving a scope, whatever the way out (including a
// coroutine frame destroyed while suspended).
#pragma once

#include <utility>

namespace veloway::tunnel {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

}  // namespace veloway::tunnel
