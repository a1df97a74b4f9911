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
// While the data plane starts, a failed check is tried again quickly.
constexpr auto kRecheckStarting = 1s;
// How long a data plane counts as starting: its first seconds, and on the
// partner's side longer while the relay says the host's link is not up yet
// (the host's end starts only after its approval reached the relay).
constexpr auto kStartGrace = 8s;
constexpr auto kStartGraceHostAbsent = 30s;
// The host's proxy check: one SOCKS5 negotiation.
constexpr auto kProxyCheckLimit = 4s;
// The relay lets a party go after 45 s of silence; a room found gone after
// this long without an accepted answer expired because this side was away.
constexpr auto kAwayAfter = 40s;

std::string endReason(const room::Session& s) {
  if (s.role == room::Role::Requester) return std::string(kReasonPartnerGone);
  if (s.state == room::State::PendingApproval) return std::string(kReasonDeclined);
  return std::string(kReasonHostEnded);
}

std::string awayReason(const room::Session& s) {
  return std::string(s.role == room::Role::Requester ? kReasonAwayHost : kReasonAwayPartner);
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
      const bool away = now() - lastOK > kAwayAfter;
      endLocked(away ? awayReason(*s) : endReason(*s));
      // The way back for a partner is a new join with the same invite.
      if (away && s->role == room::Role::Operator && lastEnd) lastEnd->CanRejoin = true;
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
  if (activeSince.isZero()) activeSince = Time::now().local();

  if (s->role == room::Role::Requester && !provider) {
    tunnel::ProviderOptions po;
    po.firstDialDelay = providerHoldBack_;
    po.windowed = windowStreams;
    auto started = tunnel::StartProvider(relayURL, s->roomKey, token, s->proxyAddress, secret, std::move(po));
    if (!started) {
      net.Message = std::string(kCannotShare) + started.error().message();
      return;
    }
    provider = std::move(*started);
    provider->SetLimit(relayCfg.limitBytesPerSecond);
    net.State = NetSharing;
    net.Message.clear();
    dataPlaneSince = now();
    dataPlaneReady = false;
    net.Starting = true;
    // The proxy was checked when the room was made; the next check follows
    // on the usual rhythm.
    lastProxyCheck = now();
    proxyFailuresSeen = 0;
  } else if (s->role == room::Role::Operator && !consumer) {
    tunnel::ConsumerOptions options;
    options.port = tunnelPort_;
    // A quick tunnel in front of the relay refuses requests past its own
    // limit; the consumer keeps its relay sockets under it.
    if (isQuickTunnelRelay(relayURL)) options.maxRelaySockets = tunnel::kQuickTunnelRelaySockets;
    auto started = tunnel::StartConsumer(relayURL, s->roomKey, token, secret, std::move(options));
    if (!started) {
      net.State = NetFailed;
      net.Message = std::string(kCannotOpenPort) + started.error().message();
      return;
    }
    consumer = std::move(*started);
    net.State = NetConnecting;
    net.Message = kVerifying;
    dataPlaneSince = now();
    dataPlaneReady = false;
    net.Starting = true;
    startCheckLocked();
  }
}

bool Service::dataPlaneStartingLocked() const {
  if (dataPlaneReady || (!provider && !consumer)) return false;
  const auto since = now() - dataPlaneSince;
  if (since < kStartGrace) return true;
  return consumer && !net.RelayOnline && since < kStartGraceHostAbsent;
}

void Service::hostMessageLocked(bool linkOnline, const std::string& linkErr) {
  // A dead proxy is the first thing to mend; a link that is still starting
  // has no error to show yet.
  if (!net.ProxyError.empty()) {
    net.Message = std::string(kProxyDown) + net.ProxyError;
  } else if (linkOnline || net.Starting) {
    net.Message.clear();
  } else if (!linkErr.empty()) {
    net.Message = std::string(kRelayLinkDown) + linkErr;
  }
}

void Service::refreshNetLocked(const signaling::RemoteRoom* room) {
  if (provider) {
    const tunnel::ProviderStatus st = provider->Status();
    if (st.online) dataPlaneReady = true;
    net.RelayOnline = st.online;
    net.Streams = st.active;
    net.Starting = dataPlaneStartingLocked();
    hostMessageLocked(st.online, st.lastErr);
    // A stream that could not reach the proxy asks for a check now.
    const bool streamFailed = st.proxyFailures != proxyFailuresSeen;
    proxyFailuresSeen = st.proxyFailures;
    if (streamFailed || now() - lastProxyCheck >= proxyCheckInterval_) startProxyCheckLocked();
  }
  if (consumer) {
    net.Streams = consumer->Streams();
    net.Waiting = consumer->Waiting();
    if (room != nullptr) net.RelayOnline = room->ProviderOnline;
    net.Starting = net.State != NetVerified && dataPlaneStartingLocked();
    auto wait = kRecheckUnverified;
    if (net.State == NetVerified) {
      wait = kRecheckVerified;
    } else if (net.Starting) {
      wait = kRecheckStarting;
    }
    if (now() - lastCheck > wait) startCheckLocked();
  }
}

void Service::startProxyCheckLocked() {
  auto s = RoomMgr->CurrentSession();
  if (!provider || proxyChecking || !s) return;
  proxyChecking = true;
  lastProxyCheck = now();
  const bool started = background_.spawn(
      [this, checkGen = gen, addr = s->proxyAddress]() mutable { checkProxy(checkGen, std::move(addr)); });
  if (!started) proxyChecking = false;  // tried again on a later pass
}

void Service::checkProxy(uint64_t checkGen, std::string proxyAddr) {
  const egress::ProbeResult r = Probe->Greet(life_.withTimeout(kProxyCheckLimit), proxyAddr);

  std::lock_guard lock(mu);
  if (gen != checkGen) return;  // the session this check belongs to is over
  proxyChecking = false;
  lastProxyCheck = now();
  net.ProxyError = r.Available ? std::string() : shortErr(r.Error.empty() ? "no answer" : r.Error);
  if (provider) {
    const tunnel::ProviderStatus st = provider->Status();
    hostMessageLocked(st.online, st.lastErr);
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
    // The host's end of the tunnel may not be there yet: not a result.
    if (dataPlaneStartingLocked()) {
      net.State = NetConnecting;
      net.Message = kVerifying;
      net.Starting = true;
      return;
    }
    net.Starting = false;
    const bool wasVerified = net.State == NetVerified;
    net.State = NetFailed;
    net.Message = wasVerified ? std::string(kLostHostNetwork)
                              : std::string(kNoInternetThroughHost) + shortErr(exit.error());
    return;
  }
  dataPlaneReady = true;
  net.Starting = false;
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
