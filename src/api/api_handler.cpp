/*
 * Maps page requests to Service calls through a table of plain functions that share one signature.
 * APIHandler::Handle picks the row, and the chosen function decodes the body into locals,
 * returning 400 before it touches the Service if that fails. Results pass through a toJson
 * overload and jsonAnswer, while refusals become plain text with a status chosen per route.
 * Nothing is kept here between requests; all state lives in the Service.
 */
#include "api/api_handler.hpp"

#include <string_view>

#include "api/request_body.hpp"
#include "base/json.hpp"
#include "egress/probe_result.hpp"
#include "service/service.hpp"
#include "service/views.hpp"

namespace veloway::api {

namespace {

using service::Service;

// The status stays at Response's default of 200. The no-store header matters for the GET routes,
// where a cached answer would show the page an outdated state.
Response jsonAnswer(const Json& value) {
  Response r;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = dumpJson(value) + "\n";
  return r;
}

Response notFound() { return textResponse(404, "404 page not found"); }

// An empty optional becomes an explicit null, so the key is still present in the answer.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? service::toJson(*v) : Json(nullptr);
}

// {"success":true}, the answer of the two browser routes.
Json success() {
  Json j = Json::object();
  j["success"] = true;
  return j;
}

// failStatus is used only when the Result holds an error; the error's message then becomes the
// body. The type T selects the toJson overload.
template <class T>
Response viewOr(int failStatus, const Result<T>& r) {
  if (!r) return textResponse(failStatus, r.error().message());
  return jsonAnswer(service::toJson(*r));
}

Response getStatus(Service& svc, const Request&) { return jsonAnswer(service::toJson(svc.GetSystemStatus())); }

Response getSession(Service& svc, const Request&) {
  // Keys in lexical order.
  Json j = Json::object();
  // Read before LastEnded, as the two calls are separate. A session that ends between them may
  // show up under both keys; in the reverse order it could be missing from both.
  auto session = svc.GetSession();
  j["ended"] = orNull(svc.LastEnded());
  j["session"] = orNull(session);
  return jsonAnswer(j);
}

Response createRoom(Service& svc, const Request& req) {
  std::string proxy;
  if (auto s = decodeBody(req.body, {{"proxy", &proxy}}); !s) return textResponse(400, s.error().message());
  return viewOr(400, svc.CreateRoom(proxy));
}

Response joinRoom(Service& svc, const Request& req) {
  std::string invite;
  if (auto s = decodeBody(req.body, {{"invite", &invite}}); !s) return textResponse(400, s.error().message());
  return viewOr(400, svc.JoinRoom(invite));
}

Response approveJoin(Service& svc, const Request&) { return viewOr(400, svc.ApproveJoin()); }

Response getRelay(Service& svc, const Request&) { return jsonAnswer(service::toJson(svc.RelayConfig())); }

// Only an undecodable body gives 400 here. The config and health are sent even when the change
// fails, so a caller must look for the "error" key, which is absent on success, rather than at the
// status.
Response setRelay(Service& svc, const Request& req) {
  std::string mode, url;
  if (auto s = decodeBody(req.body, {{"mode", &mode}, {"url", &url}}); !s) return textResponse(400, s.error().message());
  service::SetRelayResult r = svc.SetRelay(mode, url);
  // Keys in lexical order; a failure travels in "error" inside a 200 answer.
  Json j = Json::object();
  j["config"] = service::toJson(r.View);
  if (r.Err) j["error"] = r.Err->message();
  j["health"] = service::toJson(r.Health);
  return jsonAnswer(j);
}

// The outcome of the check, good or bad, travels in a 200 answer; 400 means only that the body
// could not be decoded.
Response checkRelay(Service& svc, const Request& req) {
  std::string url;
  if (auto s = decodeBody(req.body, {{"url", &url}}); !s) return textResponse(400, s.error().message());
  return jsonAnswer(service::toJson(svc.CheckRelay(url)));
}

Response probeProxies(Service& svc, const Request&) {
  // null, not [], when no local proxy answered.
  return jsonAnswer(egress::toJson(svc.ProbeLocalProxies()));
}

Response checkProxy(Service& svc, const Request& req) {
  std::string address;
  if (auto s = decodeBody(req.body, {{"address", &address}}); !s) return textResponse(400, s.error().message());
  return jsonAnswer(egress::toJson(svc.CheckProxyAddress(address)));
}

Response launchChrome(Service& svc, const Request& req) {
  std::string url;
  if (auto s = decodeBody(req.body, {{"url", &url}}); !s) return textResponse(400, s.error().message());
  // 409 sets a refusal by the Service apart from the 400 for a bad body.
  if (auto s = svc.LaunchChrome(url); !s) return textResponse(409, s.error().message());
  return jsonAnswer(success());
}

Response closeChrome(Service& svc, const Request&) {
  // There is no request body to blame, so a failure is reported as 500.
  if (auto s = svc.CloseChrome(); !s) return textResponse(500, s.error().message());
  return jsonAnswer(success());
}

Response leave(Service& svc, const Request&) {
  // Leaving never fails; the list is [] when there was no session.
  return jsonAnswer(service::toJson(svc.LeaveRoom()));
}

// {"bytesPerSecond": N}, the answer of the limit route.
Json limitAnswer(uint64_t bytesPerSecond) {
  Json j = Json::object();
  j["bytesPerSecond"] = bytesPerSecond;
  return j;
}

Response setLimit(Service& svc, const Request& req) {
  uint64_t bytesPerSecond = 0;
  if (auto s = decodeCountBody(req.body, "bytesPerSecond", bytesPerSecond); !s) {
    return textResponse(400, s.error().message());
  }
  auto set = svc.SetSpeedLimit(bytesPerSecond);
  if (!set) return textResponse(400, set.error().message());
  // Echoes the value the Service returned, not the one requested, so the page shows what the
  // Service reports.
  return jsonAnswer(limitAnswer(*set));
}

Response getDestinations(Service& svc, const Request&) { return jsonAnswer(service::toJson(svc.Destinations())); }

Response blockDestination(Service& svc, const Request& req) {
  std::string destination;
  if (auto s = decodeBody(req.body, {{"destination", &destination}}); !s) return textResponse(400, s.error().message());
  auto list = svc.BlockDestination(destination);
  if (!list) return textResponse(400, list.error().message());
  return jsonAnswer(service::toJson(*list));
}

// The views point at string literals and run is a bare function pointer, which lets the table be
// constexpr; a handler therefore cannot carry captured state.
struct Route {
  std::string_view method;
  std::string_view path;
  Response (*run)(Service&, const Request&);
};

// Paths are written without the "/api" prefix. A path may occur once per method, as "/relay" does
// for GET and POST, and a new handler is unreachable until it has a row here.
constexpr Route kRoutes[] = {
    {"GET", "/status", getStatus},
    {"GET", "/session", getSession},
    {"POST", "/room/create", createRoom},
    {"POST", "/room/join", joinRoom},
    {"POST", "/room/approve", approveJoin},
    {"GET", "/relay", getRelay},
    {"POST", "/relay", setRelay},
    {"POST", "/relay/check", checkRelay},
    {"GET", "/proxy/probe", probeProxies},
    {"POST", "/proxy/check", checkProxy},
    {"POST", "/chrome/launch", launchChrome},
    {"POST", "/chrome/close", closeChrome},
    {"POST", "/leave", leave},
    {"POST", "/limit", setLimit},
    {"GET", "/destinations", getDestinations},
    {"POST", "/destinations/block", blockDestination},
};

}  // namespace

// POST "/api/relay" is cut to "/relay" and runs setRelay, whereas "/api/relay/" matches no row.
// "/apix" passes the prefix test but leaves "x", which cannot match because every row's path
// starts with a slash.
Response APIHandler::Handle(const Request& req) const {
  std::string_view path = req.path;
  if (!path.starts_with("/api")) return notFound();
  // The prefix test above guarantees the four characters removed here; removing more than the view
  // holds would be undefined.
  path.remove_prefix(4);
  // Exact, case-sensitive match of method and path.
  for (const Route& r : kRoutes) {
    if (r.path == path && r.method == req.method) return r.run(svc, req);
  }
  // A known path with the wrong method ends here too, so it gets 404 rather than 405.
  return notFound();
}

}  // namespace veloway::api
