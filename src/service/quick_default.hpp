// The build's own way to start a temporary relay: the quick tunnel. Kept in
// a file of its own so that the session service does not depend on how the
// tunnel is made.
#pragma once

#include "service/quick_relay.hpp"

namespace veloway::service {

// Empty while this build has no quick tunnel; quick mode is then refused.
QuickStarter defaultQuickStarter();

}  // namespace veloway::service
