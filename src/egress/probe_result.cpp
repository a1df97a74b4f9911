/*
 * Turns probe results into JSON: availability, UDP support and latency are written even when false
 * or zero, while the exit address and error go through putOmitEmpty.
 */
#include "egress/probe_result.hpp"

namespace veloway::egress {

Json toJson(const ProbeResult& r) {
  Json j = Json::object();
  j["address"] = r.Address;
  j["available"] = r.Available;
  j["udpSupport"] = r.UDPSupport;
  putOmitEmpty(j, "exitIp", r.ExitIP);
  j["latencyMs"] = r.LatencyMs;
  putOmitEmpty(j, "error", r.Error);
  return j;
}

Json toJson(const std::vector<ProbeResult>& results) {
  if (results.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& r : results) list.push_back(toJson(r));
  return list;
}

}  // namespace veloway::egress
