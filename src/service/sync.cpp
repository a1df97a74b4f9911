// The synchronisation loop: keeps the local room record in step with the
// relay, starts the data plane once the room is active, watches it, checks
// through the tunnel which exit the partner's traffic leaves by, ends the
// session when the relay says the room is gone or stays unreachable for too
// long, and retries room closures that failed.
#include <utility>
#include <vector>

#include "service/messages.hpp"
#include "service/service.hpp"
#include "service/text_helpers.hpp"
#include "signaling/http_error.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kLeaveLimit = 3s;
constexpr auto kStatusLimit = 4s;
constexpr auto kCheckLimit = 20s;
// How long the relay may stay unreachable before access is revoked.
constexpr auto kLostContactAfter = 60s;
// Exit checks: again soon while not verified, now and then once verified.
constexpr auto kRecheckUnverified = 4s;
constexpr auto kRecheckVerified = 30s;

std::string endReason(const room::Session& s) {
  if (s.role == room::Role::Requester) return std::string(kReasonPartnerGone);
  if (s.state == room::State::PendingApproval) return std::string(kReasonDeclined);
  return std::string(kReasonHostEnded);
}

}  // namespace

void Service::syncLoop() {
  auto nextTick = SteadyClock::now() + syncInterval_;
  for (;;) {
    const auto woken = wake.waitUntil(nextTick);
    if (woken == WakeSignal::Woken::Stopped) return;
    if (woken == WakeSignal::Woken::Timeout) nextTick += syncInterval_;
    syncOnce();
    // Ticks missed during a long pass collapse into one pass right away.
    if (const auto t = SteadyClock::now(); nextTick < t) nextTick = t;
  }
}

void Service::syncOnce() {
  std::vector<std::pair<std::string, pendingLeave>> closures;
  std::optional<room::Session> s;
  uint64_t startGen = 0;
  std::string tok;
  {
    std::lock_guard lock(mu);
    closures.assign(pendingClose.begin(), pendingClose.end());
    s = RoomMgr->CurrentSession();
    startGen = gen;
    tok = token;
  }

  for (const auto& [key, entry] : closures) {
    auto left = Signaling->LeaveRoomAt(life_.withTimeout(kLeaveLimit), entry.url, key, entry.token);
    if (left || signaling::IsGone(left.error())) {
      std::lock_guard lock(mu);
      // Only the closure that was tried; a newer one for the same key stays.
      if (auto it = pendingClose.find(key); it != pendingClose.end() && it->second.token == entry.token) {
        pendingClose.erase(it);
      }
    }
  }
  if (!s) return;

  auto answer = Signaling->GetRoomStatus(life_.withTimeout(kStatusLimit), s->roomKey, tok);

  std::lock_guard lock(mu);
  if (gen != startGen) return;  // the session ended or was replaced meanwhile
  if (!answer) {
    if (signaling::IsGone(answer.error())) {
      endLocked(endReason(*s));
    } else if (now() - lastOK <= kLostContactAfter) {
      RoomMgr->SetSyncError(std::string(kSyncUnavailable));
      refreshNetLocked(nullptr);
    } else {
      endLocked(std::string(kReasonLostContact));
    }
    return;
  }
  // An answer about another room confirms nothing.
  if (answer->RoomKey != s->roomKey) return;

  lastOK = now();
  RoomMgr->SetSyncError("");
  RoomMgr->SetRemoteMetadata(answer->CreatedAt, answer->ExpiresAt, answer->ExitIP);

  if (answer->State == "ACTIVE") {
    if (s->state == room::State::Waiting) (void)RoomMgr->TransitionTo(room::State::PendingApproval);
    (void)RoomMgr->TransitionTo(room::State::Active);
    // Also retries a data-plane end that failed to start on an earlier pass.
    ensureDataPlaneLocked();
  } else if (answer->State == "PENDING_APPROVAL" && s->state == room::State::Waiting) {
    (void)RoomMgr->TransitionTo(room::State::PendingApproval);
  }
  refreshNetLocked(&*answer);
}

void Service::ensureDataPlaneLocked() {
  auto s = RoomMgr->CurrentSession();
  if (!s || s->state != room::State::Active) return;

  if (s->role == room::Role::Requester && !provider) {
    auto started = tunnel::StartProvider(relayURL, s->roomKey, token, s->proxyAddress, secret);
    if (!started) {
      net.Message = std::string(kCannotShare) + started.error().message();
      return;
    }
    provider = std::move(*started);
    provider->SetLimit(relayCfg.limitBytesPerSecond);
    net.State = NetSharing;
  } else if (s->role == room::Role::Operator && !consumer) {
    auto started = tunnel::StartConsumer(relayURL, s->roomKey, token, secret);
    if (!started) {
      net.State = NetFailed;
      net.Message = std::string(kCannotOpenPort) + started.error().message();
      return;
    }
    consumer = std::move(*started);
    net.State = NetConnecting;
    net.Message = kVerifying;
    startCheckLocked();
  }
}

void Service::refreshNetLocked(const signaling::RemoteRoom* room) {
  if (provider) {
    const tunnel::ProviderStatus st = provider->Status();
    net.RelayOnline = st.online;
    net.Streams = st.active;
    if (st.online) {
      net.Message.clear();
    } else if (!st.lastErr.empty()) {
      net.Message = std::string(kRelayLinkDown) + st.lastErr;
    }
  }
  if (consumer) {
    net.Streams = consumer->Streams();
    if (room != nullptr) net.RelayOnline = room->ProviderOnline;
    const auto since = now() - lastCheck;
    if (since > (net.State == NetVerified ? kRecheckVerified : kRecheckUnverified)) startCheckLocked();
  }
}

void Service::startCheckLocked() {
  if (!consumer || checking) return;
  checking = true;
  lastCheck = now();
  const bool started = background_.spawn(
      [this, checkGen = gen, addr = consumer->Addr(), expected = net.ExpectedExitIP]() mutable {
        checkNetwork(checkGen, std::move(addr), std::move(expected));
      });
  if (!started) checking = false;  // tried again on a later pass
}

void Service::checkNetwork(uint64_t checkGen, std::string tunnelAddr, std::string expectedExit) {
  const Context ctx = life_.withTimeout(kCheckLimit);
  std::string direct;
  if (auto ip = DirectIP(ctx)) direct = *ip;
  auto exit = TunnelProbe->FetchExitIP(ctx, tunnelAddr);

  std::lock_guard lock(mu);
  if (gen != checkGen) return;  // the session this check belongs to is over
  checking = false;
  lastCheck = now();
  net.CheckedAt = Time::now().local();
  net.DirectIP = direct;
  if (!exit) {
    const bool wasVerified = net.State == NetVerified;
    net.State = NetFailed;
    net.Message = wasVerified ? std::string(kLostHostNetwork)
                              : std::string(kNoInternetThroughHost) + shortErr(exit.error());
    return;
  }
  net.State = NetVerified;
  net.ExitIP = *exit;
  net.Message.clear();
  net.Warning.clear();
  if (!direct.empty() && direct == *exit) {
    net.Warning = kSameIPWarning;
  } else if (!expectedExit.empty() && expectedExit != *exit) {
    net.Warning = "Exit IP differs from the host's (" + expectedExit + "); their proxy may rotate nodes.";
  }
}

}  // namespace veloway::service
