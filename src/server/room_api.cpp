/*
 * Answers room requests by calling the hub and turning its result into a reply. Create and join
 * check field sizes, in bytes, before the hub is reached; room keys and tokens are passed on as
 * they came. Hub errors go through errorReply, except for create.
 */
#include "server/room_api.hpp"

namespace veloway::server {

namespace {
constexpr size_t kMaxField = 64;
constexpr size_t kMinJoinID = 16;

Reply viewOrError(const Result<RoomView>& r) {
  if (!r) return errorReply(r.error());
  return writeJSON(r->toJson());
}
}  // namespace

Reply methodNotAllowed() { return plainError(405, "method not allowed"); }
Reply invalidRequest() { return plainError(400, "invalid request"); }

Reply handleHealth(Hub& hub) {
  size_t count = 0;
  {
    // Only the count needs the mutex; it is released before the clock is read and the JSON built.
    std::lock_guard lock(hub.mu);
    count = hub.rooms.size();
  }
  Json j = Json::object();
  j["activeRooms"] = count;
  j["protocol"] = 2;
  j["status"] = "ok";
  j["time"] = hub.now().local().rfc3339();
  return writeJSON(j);
}

Reply handleCreate(Hub& hub, const roomReq& req) {
  if (req.ExitIP.size() > kMaxField || req.RequestID.size() > kMaxField) return invalidRequest();
  auto r = hub.Create(req.ExitIP, req.RequestID);
  // Whatever error Create gave, the client sees the same 503.
  if (!r) return plainError(503, "room allocation failed");
  return writeJSON(r->toJson());
}

Reply handleJoin(Hub& hub, const roomReq& req) {
  // Both bounds are inclusive: 16 and 64 bytes pass, 15 and 65 do not.
  if (req.JoinID.size() < kMinJoinID || req.JoinID.size() > kMaxField) return plainError(400, "invalid join id");
  return viewOrError(hub.Join(req.RoomKey, req.JoinID));
}

Reply handleApprove(Hub& hub, const roomReq& req, std::string_view token) {
  return viewOrError(hub.Approve(req.RoomKey, token));
}

Reply handleLeave(Hub& hub, const roomReq& req, std::string_view token) {
  auto r = hub.Leave(req.RoomKey, token);
  if (!r) return errorReply(r.error());
  Json j = Json::object();
  j["success"] = true;
  return writeJSON(j);
}

Reply handleStatus(Hub& hub, std::string_view key, std::string_view token) {
  return viewOrError(hub.Status(key, token));
}

}  // namespace veloway::server
