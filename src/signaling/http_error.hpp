// A relay's non-success answer, and the test that an answer means the room
// no longer exists for the asking party.
#pragma once

#include <string>

#include "base/error.hpp"

namespace veloway::signaling {

// Rides on an Error as its detail: err.as<HTTPError>().
struct HTTPError {
  int Status = 0;
  std::string Body;  // at most the first 256 bytes of the answer, trimmed

  // "signaling HTTP <status>: <body>", or without ": <body>" when empty.
  std::string message() const;
  Error toError() const { return Error::withDetail(message(), *this); }
};

// True when the error is, or wraps, an HTTPError with status 403, 404, 410
// or 530.
bool IsGone(const Error& err);

}  // namespace veloway::signaling
