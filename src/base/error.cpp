#include "base/error.hpp"

namespace veloway {

Error Error::define(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const Identity>();
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  std::string m;
  m.reserve(prefix.size() + 2 + msg_.size());
  m.append(prefix).append(": ").append(msg_);
  return withMessage(std::move(m));
}

Error Error::withMessage(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool Error::is(const Error& target) const {
  if (!target.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

}  // namespace veloway
