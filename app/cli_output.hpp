// What the terminal face prints, as text or as one JSON object per line.
// Pure functions of the service's views, so the lines can be checked without
// a session. The page's own words are used where the page shows the same
// thing, so that a user of both reads one language.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "service/views.hpp"

namespace veloway::app {

// One line that sums up the session now (without time stamp), e.g.
// "Sharing active · Partner traffic exits through 127.0.0.1:1080 · 2 open connection(s)".
// Printed whenever it differs from the previous one.
std::string statusText(const service::SessionView& v);

// The end as the page's "Session Ended" view shows it: the reason, then one
// line per cleanup step with its outcome. Ends with a line feed.
std::string endedText(const service::EndInfo& end);

// "socks5://" + the tunnel address: the line scripts wait for.
std::string socksURL(std::string_view tunnelAddress);

// {"event": name} followed by the fields the caller adds.
Json eventJson(std::string_view name);

// The local wall-clock time as "15:04:05", in front of status lines.
std::string clockStamp();

}  // namespace veloway::app
