// The one rule by which a relay address, typed by the user or carried in an
// invite code, is accepted and brought to canonical form: scheme, "://" and
// the lower-case host with an optional port, nothing else.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::config {

// Shown to the user as the shape a relay address should have.
inline constexpr std::string_view ExampleWorkerURL = "https://tarnwick-relay.your-name.workers.dev";

// The four ways an address is refused; the page translates them by text.
inline const Error ErrNoWorkerURL = Error::define("enter your Worker URL");
inline const Error ErrInvalidURL = Error::define("not a valid URL");
inline const Error ErrNotWorkerAddress =
    Error::define("use only the Worker address, e.g. " + std::string(ExampleWorkerURL));
inline const Error ErrNotHTTPS = Error::define("the Worker URL must start with https://");

// The canonical address, or one of the four errors above.
Result<std::string> NormalizeRelayURL(std::string_view raw);

// True for exactly "localhost" or an IPv4/IPv6 loopback literal (including
// the IPv4-mapped form), written without brackets. Names that merely resolve
// to loopback do not count. Public only so that it can be tested directly.
bool isLoopback(std::string_view host);

// Surrounding white space removed, Unicode white space included (a copied
// address often carries a no-break space).
std::string_view trimSpace(std::string_view text);

}  // namespace veloway::config
