/*
 * Turns the service's records into JSON by copying fields, with nested records going through their
 * own overloads: a session embeds its network view, and an end record embeds its list of steps.
 * Nothing here takes a lock, so callers pass a snapshot they own or protect. Keys assigned
 * directly are present even at zero or empty, while those written through putOmitEmpty may be
 * missing, and a reader must take absence as empty or false.
 */
#include "service/views.hpp"

namespace veloway::service {

Json toJson(const NetworkView& v) {
  Json j = Json::object();
  j["state"] = v.State;
  putOmitEmpty(j, "message", v.Message);
  putOmitEmpty(j, "warning", v.Warning);
  putOmitEmpty(j, "proxyAddress", v.ProxyAddress);
  putOmitEmpty(j, "expectedExitIp", v.ExpectedExitIP);
  putOmitEmpty(j, "exitIp", v.ExitIP);
  putOmitEmpty(j, "directIp", v.DirectIP);
  j["relayOnline"] = v.RelayOnline;
  j["streams"] = v.Streams;
  j["waiting"] = v.Waiting;
  // Written even before the first check, when it holds the zero time; activeSince in the session
  // is left out instead.
  j["checkedAt"] = v.CheckedAt.rfc3339Nano();
  putOmitEmpty(j, "starting", v.Starting);
  putOmitEmpty(j, "proxyError", v.ProxyError);
  j["bytesUp"] = v.BytesUp;
  j["bytesDown"] = v.BytesDown;
  j["rateUp"] = v.RateUp;
  j["rateDown"] = v.RateDown;
  // The test is for presence, not value: a host without a limit gets 0, while a partner gets no
  // key.
  if (v.LimitBytesPerSecond) j["limitBytesPerSecond"] = *v.LimitBytesPerSecond;
  return j;
}

Json toJson(const SessionView& v) {
  // Starts from the room's own object, so the room's keys sit beside the ones added here rather
  // than under a key of their own.
  Json j = room::toJson(v.Session);
  putOmitEmpty(j, "invite", v.Invite);
  putOmitEmpty(j, "relay", v.Relay);
  j["network"] = toJson(v.Network);
  j["chromeRunning"] = v.ChromeRunning;
  if (!v.ActiveSince.isZero()) j["activeSince"] = v.ActiveSince.rfc3339Nano();
  return j;
}

Json toJson(const StepResult& s) {
  Json j = Json::object();
  j["step"] = s.Step;
  j["success"] = s.Success;
  putOmitEmpty(j, "skipped", s.Skipped);
  putOmitEmpty(j, "error", s.Error);
  return j;
}

Json toJson(const std::vector<StepResult>& steps) {
  Json j = Json::array();
  for (const StepResult& s : steps) j.push_back(toJson(s));
  return j;
}

Json toJson(const EndInfo& e) {
  Json j = Json::object();
  j["reason"] = e.Reason;
  // Stays an empty array when no cleanup step was recorded, so the page can loop over it without a
  // null test.
  j["results"] = toJson(e.Results);
  j["at"] = e.At.rfc3339Nano();
  putOmitEmpty(j, "canRejoin", e.CanRejoin);
  return j;
}

Json toJson(const RelayView& v) {
  Json j = Json::object();
  j["mode"] = v.Mode;
  j["customWorkerUrl"] = v.CustomWorkerURL;
  j["publicAvailable"] = v.PublicAvailable;
  return j;
}

Json toJson(const RelayHealth& h) {
  Json j = Json::object();
  j["ok"] = h.OK;
  j["url"] = h.URL;
  j["worker"] = h.Worker;
  j["latencyMs"] = h.LatencyMs;
  putOmitEmpty(j, "error", h.Error);
  return j;
}

Json toJson(const SystemStatus& s) {
  Json j = Json::object();
  j["publicIp"] = s.PublicIP;
  j["camera"] = device::toJson(s.Camera);
  j["chromeRunning"] = s.ChromeRunning;
  putOmitEmpty(j, "serverUrl", s.ServerURL);
  putOmitEmpty(j, "platform", s.Platform);
  return j;
}

Json toJson(const DestinationView& d) {
  Json j = Json::object();
  j["destination"] = d.Destination;
  j["connections"] = d.Connections;
  j["bytes"] = d.Bytes;
  j["lastSeen"] = d.LastSeen.rfc3339Nano();
  j["blocked"] = d.Blocked;
  return j;
}

Json toJson(const std::vector<DestinationView>& list) {
  Json j = Json::array();
  for (const DestinationView& d : list) j.push_back(toJson(d));
  return j;
}

}  // namespace veloway::service
