// connSet: the open connections of one tunnel end, so that closing the end
// closes every stream in one step — also those a handler still in setup adds
// afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class connSet {
 public:
  // Keeps c open as part of the set. After closeAll, closes c at once and
  // returns false.
  bool add(const std::shared_ptr<Conn>& c);
  // Takes c out of the set and closes it (also when it was not in the set).
  void remove(const std::shared_ptr<Conn>& c);
  // Closes every connection and refuses all later ones.
  void closeAll();

  std::size_t size() const;

 private:
  // Guards only the set; connections are closed outside it.
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
};

}  // namespace veloway::tunnel
