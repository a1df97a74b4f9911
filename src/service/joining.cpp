// The partner's operation: read the invite, join the room on the host's
// relay and record the session that then waits for the host's approval.
#include <utility>

#include "config/relay_url.hpp"
#include "service/messages.hpp"
#include "service/retry_rules.hpp"
#include "service/service.hpp"
#include "service/text_helpers.hpp"
#include "signaling/http_error.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

// A quick tunnel's public address can answer 530 for a while after it was
// handed out, until Cloudflare's edge knows it: such relays get more time
// and attempts, and 530 is retried there.
struct JoinPlan {
  std::chrono::seconds limit;
  int attempts;
};
constexpr JoinPlan kQuickRelayPlan{22s, 6};
constexpr JoinPlan kRelayPlan{15s, 3};

}  // namespace

Result<SessionView> Service::JoinRoom(std::string_view inviteText) {
  auto inv = tunnel::ParseInvite(inviteText);
  if (!inv) return fail(inv.error());
  std::string relay = PublicURL;
  if (!inv->relayURL.empty()) {
    auto normalized = config::NormalizeRelayURL(inv->relayURL);
    if (!normalized) return fail(normalized.error().wrap("the relay address in this invite is invalid"));
    relay = std::move(*normalized);
  }

  std::lock_guard op(opMu);
  {
    std::lock_guard lock(mu);
    if (auto s = RoomMgr->CurrentSession()) {
      // Pasting the same invite again shows the session that exists.
      if (s->role == room::Role::Operator && s->roomKey == inv->roomKey) return *viewLocked();
      return fail(errLeaveFirst);
    }
  }
  if (relay.empty()) return fail(errNoInviteRelay);
  Signaling->SetURL(relay);

  // The same room on the same relay keeps its join id, so the relay takes a
  // repeated join for the same partner.
  if (inv->roomKey != joinKey || relay != joinRelay) {
    joinKey = inv->roomKey;
    joinRelay = relay;
    joinID = randID();
  }

  const bool quickRelay = isQuickTunnelRelay(relay);
  const JoinPlan plan = quickRelay ? kQuickRelayPlan : kRelayPlan;
  const Context ctx = life_.withTimeout(plan.limit);
  Result<signaling::RemoteRoom> joined = fail(errNoInviteRelay);
  for (int attempt = 1;; ++attempt) {
    joined = Signaling->JoinRoom(ctx, inv->roomKey, joinID);
    if (joined || ctx.done() || !retryJoin(joined.error(), quickRelay, attempt, plan.attempts)) break;
    if (!ctx.sleepFor(retryWait(attempt))) break;
  }
  if (!joined) {
    const Error& err = joined.error();
    if (signaling::IsGone(err)) return fail(errRoomNotFoundOrExpired);
    if (const auto* answer = err.as<signaling::HTTPError>(); answer != nullptr && answer->Status == 409) {
      return fail(errRoomTaken);
    }
    if (!inv->relayURL.empty()) return fail(err.wrap("cannot reach the host's relay " + relay));
    return fail(err.wrap("join room"));
  }
  if (joined->RoomKey != inv->roomKey || (joined->State != "PENDING_APPROVAL" && joined->State != "ACTIVE") ||
      joined->ExpiresAt.isZero()) {
    return fail(errInvalidRoomResponse);
  }
  if (joined->Token.empty()) return fail(errNoRoomToken);

  std::lock_guard lock(mu);
  ++gen;
  auto s = RoomMgr->JoinRoom(inv->roomKey, room::Role::Operator);
  if (!s) return fail(s.error());
  RoomMgr->SetRemoteMetadata(joined->CreatedAt, joined->ExpiresAt, joined->ExitIP);

  token = joined->Token;
  secret = inv->secret;
  invite.clear();
  relayURL = relay;
  relayLabel.clear();

  net = NetworkView{};
  net.State = NetIdle;
  net.ExpectedExitIP = joined->ExitIP;

  lastEnd.reset();
  lastOK = now();
  Signaling->Subscribe(s->roomKey, token);
  // The host approved before this join arrived.
  if (joined->State == "ACTIVE") {
    (void)RoomMgr->TransitionTo(room::State::Active);
    ensureDataPlaneLocked();
  }
  return *viewLocked();
}

}  // namespace veloway::service
