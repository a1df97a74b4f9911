// The desktop program from start to end: tidies up after earlier runs,
// builds the one session service, shows the page in one window until the
// user quits, and leaves a running session on the way out.
#pragma once

#include <functional>

namespace veloway::service {
class Service;
}

namespace veloway::app {

// Runs the program; gives the exit status. `beforeWindow`, when set, runs
// with the ready service just before the window opens (the window tests
// start a session there).
int RunDesktop(int argc, char** argv, const std::function<void(service::Service&)>& beforeWindow = {});

}  // namespace veloway::app
