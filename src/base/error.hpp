// Error values and results shared by every area.
//
// An Error carries one short user-facing sentence. Fixed errors are defined
// once (Error::define) and recognised by identity, also after wrapping:
//   inline const Error errNotFound = Error::define("room not found or expired");
//   Error e = errNotFound.wrap("leave");      // "leave: room not found or expired"
//   e.is(errNotFound)                          // true
// A detail value (for example an HTTP status) can ride along and be found
// through wrapping with as<T>().
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veloway {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A fixed error with its own identity.
  static Error define(std::string message);

  // An error carrying a detail value that callers can retrieve with as<T>().
  template <class T>
  static Error withDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }

  // "prefix: <message>", keeping this error as the cause.
  Error wrap(std::string_view prefix) const;
  // A new message of the caller's choice, keeping this error as the cause.
  Error withMessage(std::string message) const;

  // True when this error, or any error it wraps, is `target` (by identity).
  bool is(const Error& target) const;

  // The first detail of type T along the wrapping chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) {
        if (const T* v = std::any_cast<T>(e->detail_.get())) return v;
      }
    }
    return nullptr;
  }

  const Error* cause() const { return cause_.get(); }

 private:
  struct Identity {};

  std::string msg_;
  std::shared_ptr<const Identity> id_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace veloway
