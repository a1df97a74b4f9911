// Errors of the temporary browser, shown to the user as they are.
#pragma once

#include "base/error.hpp"

namespace veloway::browser {

inline const Error errNoProxy = Error::define("refusing to start Chrome without the tunnel proxy");
inline const Error errAlreadyRunning = Error::define("chrome session already running");
inline const Error errChromeNotFound = Error::define("google chrome executable not found");
inline const Error errProfileStillExists = Error::define("profile directory still exists");
// Chrome reads any argument that begins with '-' as a switch, so such a start
// page could re-route the browser around the tunnel.
inline const Error errStartURLIsSwitch = Error::define("start URL must not begin with '-'");

}  // namespace veloway::browser
