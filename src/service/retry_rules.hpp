// When room creation and joining ask the relay again after a failed
// attempt, and how long they wait first.
#pragma once

#include <chrono>

#include "base/error.hpp"

namespace veloway::service {

// The wait before attempt n+1, after n failed ones: 0.5 s times n.
inline std::chrono::milliseconds retryWait(int attemptsMade) {
  return std::chrono::milliseconds(500) * attemptsMade;
}

// Creation: a relay that answered will not change its mind; one that did
// not answer is asked again, up to `maxAttempts` in all.
bool retryCreate(const Error& err, int attemptsMade, int maxAttempts);

// Joining: only a relay that did not answer is asked again, except that a
// quick-tunnel relay's 530 (its public address not reachable yet) is
// retried too; up to `maxAttempts` in all.
bool retryJoin(const Error& err, bool quickRelay, int attemptsMade, int maxAttempts);

}  // namespace veloway::service
