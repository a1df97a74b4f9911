// The host's operations: creating a room (probe the proxy, pick and if
// needed start the relay, create the room, write the invite) and approving
// the partner who asked to join.
#include <utility>

#include "config/relay_url.hpp"
#include "service/messages.hpp"
#include "service/retry_rules.hpp"
#include "service/service.hpp"
#include "service/this_machine.hpp"
#include "service/text_helpers.hpp"
#include "signaling/http_error.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kCreateLimit = 20s;
constexpr auto kQuickStartLimit = 45s;
constexpr auto kApproveLimit = 8s;
constexpr int kCreateAttempts = 3;
constexpr auto kRelayKindLimit = 3s;

// Whether a host's streams need a window of their own on a relay, from its
// health record. A relay running as a Cloudflare Worker passes on whatever
// arrives however slowly the other side reads, so a fast host would fill
// its memory; the project's relay holds the sender back as TCP does. A
// relay whose health could not be read may be either and gets the window.
bool relayNeedsWindow(const Result<signaling::Health>& health) { return !health || health->Worker; }

// Closes a temporary relay that a failed creation leaves behind.
struct QuickGuard {
  std::unique_ptr<QuickRelay> relay;
  ~QuickGuard() {
    if (relay) (void)relay->Close();
  }
};

}  // namespace

Result<SessionView> Service::CreateRoom(std::string_view proxyArg) {
  std::lock_guard op(opMu);
  {
    std::lock_guard lock(mu);
    if (auto s = RoomMgr->CurrentSession()) {
      // A second click while hosting shows the room that exists.
      if (s->role == room::Role::Requester) return *viewLocked();
      return fail(errLeaveFirst);
    }
  }

  std::string proxy(config::trimSpace(proxyArg));
  if (proxy.empty()) proxy = kDefaultProxyAddress;
  // Bounds the probe, the address lookup and the creation requests; it keeps
  // running while a temporary relay starts.
  const Context ctx = life_.withTimeout(kCreateLimit);

  const egress::ProbeResult probe = Probe->Probe(ctx, proxy);
  if (!probe.Available) {
    return fail("local proxy " + proxy + " is not a working SOCKS5/mixed port: " + probe.Error);
  }
  if (probe.ExitIP.empty()) return fail("proxy " + proxy + " accepts connections but cannot reach the internet");

  std::string direct;
  if (auto ip = DirectIP(ctx)) direct = *ip;
  const std::string warning = (!direct.empty() && direct == probe.ExitIP) ? std::string(sameExitWarningText()) : "";

  std::string mode, workerURL, cacheDir;
  {
    std::lock_guard lock(mu);
    mode = effectiveRelayModeLocked();
    workerURL = relayCfg.customWorkerURL;
    cacheDir = configDir;
  }

  // The relay this application talks to, the relay part of the invite and
  // the label shown instead of the relay.
  std::string relay, inviteRelay, label;
  QuickGuard temp;
  if (mode == config::ModeCustom) {
    relay = inviteRelay = workerURL;
  } else if (mode == config::ModePublic) {
    // No relay part: the partner's build uses its own default relay.
    relay = PublicURL;
  } else {
    if (!StartQuick) return fail(errQuickUnavailable);
    auto started = StartQuick(life_.withTimeout(kQuickStartLimit), cacheDir, proxy);
    if (!started) return fail(started.error().wrap("start temporary Cloudflare tunnel"));
    if (!*started) return fail(Error("no temporary relay").wrap("start temporary Cloudflare tunnel"));
    temp.relay = std::move(*started);
    relay = temp.relay->LocalURL();
    inviteRelay = label = temp.relay->PublicURL();
  }

  if (relay.empty()) return fail(errNoRelay);
  Signaling->SetURL(relay);

  const tunnel::Secret sec = tunnel::NewSecret();
  // Kept after a failure, so the relay recognises a retry as the same request.
  if (createID.empty()) createID = randID();

  Result<signaling::RemoteRoom> created = fail(errNoRelay);
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    created = Signaling->CreateRoom(ctx, probe.ExitIP, createID);
    if (created || ctx.done() || !retryCreate(created.error(), attempt, kCreateAttempts)) break;
    if (!ctx.sleepFor(retryWait(attempt))) break;
  }
  if (!created) {
    if (mode == config::ModeCustom) {
      return fail(created.error().wrap("your Cloudflare Worker (" + relay + ") did not respond"));
    }
    return fail(created.error().wrap("create room"));
  }
  if (created->RoomKey.empty() || created->State != "WAITING" || created->ExpiresAt.isZero()) {
    return fail(errInvalidRoomResponse);
  }
  if (created->Token.empty()) return fail(errNoRoomToken);

  createID.clear();

  // The app's own relay behind the quick tunnel needs no asking.
  const bool windowed =
      mode != config::ModeQuick && relayNeedsWindow(Signaling->CheckHealth(ctx.withTimeout(kRelayKindLimit), relay));

  std::lock_guard lock(mu);
  ++gen;
  const room::Session s = RoomMgr->CreateRoomWithKey(created->RoomKey, room::Role::Requester);
  RoomMgr->SetRemoteMetadata(created->CreatedAt, created->ExpiresAt, probe.ExitIP);
  RoomMgr->SetProxyAddress(proxy);

  quick = std::move(temp.relay);
  token = created->Token;
  secret = sec;
  invite = tunnel::FormatInvite(s.roomKey, sec, inviteRelay);
  relayURL = relay;
  relayLabel = label;
  windowStreams = windowed;

  net = NetworkView{};
  net.State = NetIdle;
  net.ProxyAddress = proxy;
  net.ExpectedExitIP = probe.ExitIP;
  net.DirectIP = direct;
  net.Warning = warning;

  lastEnd.reset();
  lastOK = now();
  Signaling->Subscribe(s.roomKey, token);
  return *viewLocked();
}

Result<SessionView> Service::ApproveJoin() {
  std::lock_guard op(opMu);
  std::optional<room::Session> s;
  uint64_t startGen = 0;
  std::string tok;
  {
    std::lock_guard lock(mu);
    s = RoomMgr->CurrentSession();
    startGen = gen;
    tok = token;
  }
  if (!s) return fail(room::ErrRoomNotFound);
  if (s->role != room::Role::Requester) return fail(room::ErrUnauthorized);
  if (s->state != room::State::PendingApproval && s->state != room::State::Active) return fail(errNoJoinRequest);

  if (auto ok = Signaling->ApproveRoom(life_.withTimeout(kApproveLimit), s->roomKey, tok); !ok) {
    if (signaling::IsGone(ok.error())) return fail(errRoomGoneOnApprove);
    return fail(ok.error());
  }

  std::lock_guard lock(mu);
  // The session ended (or another began) while the relay was asked.
  if (gen != startGen) return fail(errSessionChanged);
  if (auto moved = RoomMgr->TransitionTo(room::State::Active); !moved) return fail(moved.error());
  ensureDataPlaneLocked();
  return *viewLocked();
}

bool Service::HostStreamsWindowed() const {
  std::lock_guard lock(mu);
  return windowStreams;
}

}  // namespace veloway::service
