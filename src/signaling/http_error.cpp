/*
 * Turns a relay's error status into message text and tells the statuses that mean "gone" from the
 * rest; an error carrying no HTTPError is not gone.
 */
#include "signaling/http_error.hpp"

namespace veloway::signaling {

std::string HTTPError::message() const {
  std::string msg = "signaling HTTP " + std::to_string(Status);
  if (!Body.empty()) msg += ": " + Body;
  return msg;
}

bool IsGone(const Error& err) {
  const HTTPError* h = err.as<HTTPError>();
  if (h == nullptr) return false;
  switch (h->Status) {
    case 403:
    case 404:
    case 410:
    case 530:  // Cloudflare's answer once a tunnel's origin is gone
      return true;
    default:
      return false;
  }
}

}  // namespace veloway::signaling
