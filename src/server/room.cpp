/*
 * Encodes a room's public record, maps a token to its role and queues events for the hint
 * channels.
 */
#include "server/room.hpp"

#include "base/random.hpp"

namespace veloway::server {

Json RoomView::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["roomKey"] = RoomKey;
  j["state"] = State;
  putOmitEmpty(j, "exitIp", ExitIP);
  j["createdAt"] = CreatedAt.local().rfc3339Nano();
  j["expiresAt"] = ExpiresAt.local().rfc3339Nano();
  j["providerOnline"] = ProviderOnline;
  j["operatorJoined"] = OperatorJoined;
  putOmitEmpty(j, "token", Token);
  putOmitEmpty(j, "role", Role);
  return j;
}

std::string Room::auth(std::string_view token) const {
  if (token.empty()) return "";
  if (constantTimeEqual(token, requesterToken)) return RoleRequester;
  // operatorToken is empty until someone joins, so the operator comparison is skipped until then.
  if (!operatorToken.empty() && constantTimeEqual(token, operatorToken)) return RoleOperator;
  return "";
}

void Room::hint(std::string_view event) {
  Json j = Json::object();
  j["event"] = std::string(event);
  j["roomKey"] = RoomKey;
  const std::string msg = dumpJson(j);
  for (auto& [role, hc] : hints) {
    // The link is woken only if the event was queued; without a link it just stays in the queue.
    if (hc->sendCh.tryPush(msg) && hc->link) hc->link->wake();
  }
}

}  // namespace veloway::server
