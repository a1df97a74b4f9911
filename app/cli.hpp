// The terminal face: `veloway host` and `veloway join` drive the same
// session service as the window, without a display and without GTK. One
// process holds one session; the main thread waits for signals, standard
// input and changes of the session, while anything that may wait on the
// network runs beside it so that Ctrl-C is always heard.
#pragma once

namespace veloway::app {

// Runs the command of argv (see cli_options.hpp); gives the exit status:
// 0 after a session ended, 1 when it could not start, 2 on bad arguments.
int RunCli(int argc, char** argv);

}  // namespace veloway::app
