// What every connection handler of one relay server shares.
#pragma once

#include "server/hub.hpp"
#include "server/registry.hpp"
#include "server/timing.hpp"

namespace veloway::server {

struct ServerState {
  Hub& hub;
  Timing timing;
  Registry registry;
};

}  // namespace veloway::server
