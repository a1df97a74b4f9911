// The outcome of probing one local proxy address; also the record the local
// API returns for proxy checks and discovery.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace veloway::egress {

struct ProbeResult {
  std::string Address;      // as given: host, colon, port
  bool Available = false;   // SOCKS5 negotiation without authentication done
  bool UDPSupport = false;  // UDP ASSOCIATE granted
  std::string ExitIP;       // public address seen through the proxy
  std::int64_t LatencyMs = 0;
  std::string Error;        // why the address is not available
};

Json toJson(const ProbeResult& r);
// A list of results; null when the list is empty, which the page reads as
// "nothing found".
Json toJson(const std::vector<ProbeResult>& results);

}  // namespace veloway::egress
