// Errors of the temporary browser, shown to the user as they are.
#pragma once

#include "base/error.hpp"

namespace veloway::browser {

inline const Error errNoProxy = Error::define("refusing to start Chrome without the tunnel proxy");
inline const Error errAlreadyRunning = Error::define("chrome session already running");
inline const Error errChromeNotFound = Error::define("google chrome executable not found");
inline const Error errProfileStillExists = Error::define("profile directory still exists");
// Anything but a web address could be read by Chrome as a switch (it trims
// white space first) or open a local file or another program's scheme.
inline const Error errStartURLNotWeb = Error::define("start URL must be an http or https address");

}  // namespace veloway::browser
