/*
 * Both rules go by the error's type: an HTTPError means the relay answered, any other error that
 * it did not.
 */
#include "service/retry_rules.hpp"

#include "signaling/http_error.hpp"

namespace veloway::service {

bool retryCreate(const Error& err, int attemptsMade, int maxAttempts) {
  if (err.as<signaling::HTTPError>() != nullptr) return false;
  return attemptsMade < maxAttempts;
}

bool retryJoin(const Error& err, bool quickRelay, int attemptsMade, int maxAttempts) {
  // Checked first, so with 6 attempts the sixth 530 is final.
  if (attemptsMade >= maxAttempts) return false;
  if (const auto* answer = err.as<signaling::HTTPError>()) return quickRelay && answer->Status == 530;
  return true;
}

}  // namespace veloway::service
