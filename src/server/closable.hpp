// Sockets as the hub sees them: things it can close (stream halves) and
// long-lived links it can also wake when it queued something for them (hint
// channels, control links). Every method is safe from any thread and never
// blocks; the work happens on the socket's own executor.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace veloway::server {

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() = 0;
  // Ends it at once, without a closing handshake (its room is gone).
  virtual void cut() { close(); }
};
using ClosablePtr = std::shared_ptr<Closable>;

// A function usable wherever a closable connection is expected.
class closerFunc final : public Closable {
 public:
  explicit closerFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  void close() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// A hint channel or control link. close() ends it at once, without a
// closing handshake.
class Link : public Closable {
 public:
  virtual void wake() = 0;
  // Ends it once what is already queued for it is written, at most the
  // write limit later.
  virtual void finish() { close(); }
};
using LinkPtr = std::shared_ptr<Link>;

}  // namespace veloway::server
