// The start-up that every face of the program shares, the window and the
// terminal alike: the descriptor limit raised, temporary browser profiles
// of earlier runs removed (with their one log line), and the one session
// service built with its synchronisation loop running.
#pragma once

#include <memory>

#include "service/service.hpp"

namespace veloway::app {

// Call before any other thread starts: the limit is raised for the whole
// process and the sweep must not race a browser of this run.
std::unique_ptr<service::Service> StartService(service::Options options = {});

}  // namespace veloway::app
