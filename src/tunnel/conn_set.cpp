/*
 * Tracks open connections under a mutex; closed_ is set under the same lock and never cleared, so
 * a connection is either in the set when closeAll empties it or closed by add.
 */
#include "tunnel/conn_set.hpp"

#include <utility>

namespace veloway::tunnel {

bool connSet::add(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      conns_.insert(c);
      return true;
    }
  }
  c->close();
  return false;
}

void connSet::remove(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  c->close();
}

void connSet::closeAll() {
  // Keeps the connections alive until close has been called on each.
  std::unordered_set<std::shared_ptr<Conn>> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken = std::exchange(conns_, {});
  }
  for (const auto& c : taken) c->close();
}

std::size_t connSet::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace veloway::tunnel
