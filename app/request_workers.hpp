// The window's request threads: the local API's, shared with the development
// server (api/request_threads.hpp).
#pragma once

#include "api/request_threads.hpp"

namespace veloway::app {

using RequestWorkers = api::RequestThreads;

}  // namespace veloway::app
