// Construction, the views the page polls, the status with its caches, the
// proxy probes, the browser gate and Close.
#include <cstdlib>
#include <utility>

#include "browser/chrome_locate.hpp"
#include "config/config.hpp"
#include "service/messages.hpp"
#include "service/quick_default.hpp"
#include "service/service.hpp"
#include "service/text_helpers.hpp"
#include "service/this_machine.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kLocalProbeTimeout = 4s;
constexpr auto kTunnelProbeTimeout = 12s;
// Bounds the address lookup inside a status request: if no address arrives within these 3 s, the
// status still goes out with PublicIP empty.
constexpr auto kStatusIPLimit = 3s;
constexpr auto kPublicIPCacheFor = 60s;
constexpr auto kCameraCacheFor = 300s;
constexpr auto kDiscoverLimit = 10s;
constexpr auto kCheckProxyLimit = 8s;

// The build's own default relay; this build has none.
constexpr std::string_view kBuildDefaultRelay = "";

std::shared_ptr<const egress::SOCKS5Probe> makeProbe(std::chrono::milliseconds timeout,
                                                     const std::vector<std::string>& exitURLs) {
  auto p = std::make_shared<egress::SOCKS5Probe>();
  p->Timeout = timeout;
  p->ExitIPURLs = exitURLs;
  return p;
}

// An empty path keeps the session's default options. Otherwise the lambda holds its own copy of
// the path and hands it back as it is, without testing that the file exists.
std::shared_ptr<browser::ChromeSession> makeChrome(const std::string& path) {
  if (path.empty()) return std::make_shared<browser::ChromeSession>();
  browser::ChromeSession::Options o;
  o.locate = [path]() -> Result<std::string> { return path; };
  return std::make_shared<browser::ChromeSession>(std::move(o));
}

std::shared_ptr<network::Resolver> makeResolver(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return std::make_shared<network::Resolver>(network::NewResolver());
  return std::make_shared<network::Resolver>(endpoints);
}

// An explicit option wins even when it is empty, and the environment is then not read. The
// constructor calls this twice, for the signaling client and for PublicURL, so it must leave the
// options unmoved.
std::string publicURLOf(const Options& o) {
  if (o.PublicURL) return withoutTrailingSlashes(*o.PublicURL);
  const char* env = std::getenv(std::string(ServerURLEnv).c_str());
  return defaultRelayURL(env);
}

}  // namespace

std::string defaultRelayURL(const char* envValue) {
  // An environment variable that is set but empty counts as unset, so both cases fall back to the
  // build default.
  std::string_view chosen = (envValue != nullptr && *envValue != '\0') ? envValue : kBuildDefaultRelay;
  return withoutTrailingSlashes(chosen);
}

Service::Service(Options o)
    : RoomMgr(o.RoomMgr ? o.RoomMgr : std::make_shared<room::Manager>()),
      Chrome(o.Chrome ? o.Chrome : makeChrome(o.ChromePath)),
      NetResolver(o.NetResolver ? o.NetResolver : makeResolver(o.PublicIPURLs)),
      Probe(o.Probe ? o.Probe : makeProbe(kLocalProbeTimeout, o.ExitIPURLs)),
      TunnelProbe(o.TunnelProbe ? o.TunnelProbe : makeProbe(kTunnelProbeTimeout, o.ExitIPURLs)),
      // The event's text is not looked at: a hint only makes the next pass
      // happen now.
      Signaling(signaling::NewClient(publicURLOf(o), [this](const std::string&) { wake.notify(); },
                                     o.SignalingOptions)),
      DirectIP(o.DirectIP ? o.DirectIP : [this](const Context& ctx) { return cachedPublicIP(ctx); }),
      StartQuick(o.StartQuick ? *o.StartQuick : defaultQuickStarter()),
      PublicURL(publicURLOf(o)),
      probePorts_(std::move(o.ProbePorts)),
      tunnelPort_(o.TunnelPort),
      detectCamera_(o.DetectCamera ? std::move(o.DetectCamera) : [] { return device::DetectCamera(); }),
      now_(o.Now ? std::move(o.Now) : [] { return awakeNow(); }),
      syncInterval_(o.SyncInterval),
      proxyCheckInterval_(o.ProxyCheckInterval),
      providerHoldBack_(o.ProviderHoldBack) {
  if (o.ConfigDir) {
    configDir = *o.ConfigDir;
  } else if (auto dir = config::Dir()) {
    configDir = *dir;
  }
  // Read without taking mu, because the sync thread that shares relayCfg does not exist yet.
  relayCfg = config::Load(configDir);
  // Started last: the loop uses the probes, the signaling client and the settings, so all of them
  // must be in place before its first pass.
  syncThread_ = std::thread([this] { syncLoop(); });
}

Service::~Service() {
  Close();
  // Whatever still waits on the network (a creation, a leave started by the
  // shutdown hook, an exit check) ends now.
  life_.cancel();
  // The loop goes before the background tasks because a pass can spawn new checks. Once it is
  // joined, it can add nothing behind joinAll. Both joins rely on the cancel above to cut network
  // waits short.
  if (syncThread_.joinable()) syncThread_.join();
  background_.joinAll();
}

std::unique_ptr<Service> NewService(Options opts) { return std::make_unique<Service>(std::move(opts)); }

Service::TimePoint Service::now() const { return now_(); }

// The caller must hold mu. The result is a copy taken under that lock, or nothing when there is no
// session.
std::optional<SessionView> Service::viewLocked() const {
  auto s = RoomMgr->CurrentSession();
  if (!s) return std::nullopt;
  SessionView v;
  v.ChromeRunning = Chrome->IsRunning();
  v.Session = std::move(*s);
  v.Invite = invite;
  v.Network = net;
  v.ActiveSince = activeSince;
  // Read live, so the page's poll sees the bytes of the last moment.
  tunnel::TrafficUsage usage;
  if (provider) usage = provider->Usage();
  if (consumer) usage = consumer->Usage();
  v.Network.BytesUp = usage.bytesUp;
  v.Network.BytesDown = usage.bytesDown;
  v.Network.RateUp = usage.rateUp;
  v.Network.RateDown = usage.rateDown;
  if (v.Session.role == room::Role::Requester) v.Network.LimitBytesPerSecond = relayCfg.limitBytesPerSecond;
  // A label takes precedence over the raw address. A session on the public relay without a label
  // leaves Relay empty.
  if (!relayLabel.empty()) {
    v.Relay = relayForDisplay(relayLabel);
  } else if (!relayURL.empty() && relayURL != PublicURL) {
    v.Relay = relayForDisplay(relayURL);
  }
  return v;
}

std::optional<SessionView> Service::GetSession() const {
  std::lock_guard lock(mu);
  return viewLocked();
}

std::optional<EndInfo> Service::LastEnded() const {
  std::lock_guard lock(mu);
  return lastEnd;
}

SystemStatus Service::GetSystemStatus() {
  SystemStatus st;
  // Asked before statusMu is taken, since the default DirectIP is cachedPublicIP, which locks
  // statusMu itself.
  if (auto ip = DirectIP(life_.withTimeout(kStatusIPLimit))) st.PublicIP = *ip;
  {
    std::lock_guard lock(statusMu);
    // Detection runs under the lock, so polls arriving together share one detection. With the 300
    // s limit, a result 300 s old is still served and one 301 s old is replaced.
    if (!cameraAt || now() - *cameraAt > kCameraCacheFor) {
      camera = detectCamera_();
      cameraAt = now();
    }
    st.Camera = camera;
  }
  st.ChromeRunning = Chrome->IsRunning();
  st.ServerURL = Signaling->URL();
  st.Platform = platformName();
  return st;
}

// Serves an address younger than 60 s from memory, otherwise asks the resolver with statusMu
// released so that other status calls are not held up. Two callers that both miss may both ask,
// and the later answer stays. A failure is returned but not stored, so the next call tries again.
// With the default clock, time spent asleep ages the entry too.
Result<std::string> Service::cachedPublicIP(const Context& ctx) {
  {
    std::lock_guard lock(statusMu);
    if (!pubIP.empty() && now() - pubIPAt < kPublicIPCacheFor) return pubIP;
  }
  auto ip = NetResolver->GetPublicIP(ctx);
  if (!ip) return ip;
  std::lock_guard lock(statusMu);
  pubIP = *ip;
  pubIPAt = now();
  return pubIP;
}

std::vector<egress::ProbeResult> Service::ProbeLocalProxies() const {
  const Context ctx = life_.withTimeout(kDiscoverLimit);
  if (probePorts_.empty()) return Probe->DiscoverLocal(ctx);
  return Probe->DiscoverLocal(ctx, probePorts_);
}

egress::ProbeResult Service::CheckProxyAddress(std::string_view address) const {
  return Probe->Probe(life_.withTimeout(kCheckProxyLimit), address);
}

// The browser opens only for the partner in an active room whose tunnel has passed its exit check.
// The address is copied under mu because the consumer belongs to the session; the launch itself
// runs after the lock is released.
Status Service::LaunchChrome(std::string_view url) {
  std::string tunnelAddr;
  {
    std::lock_guard lock(mu);
    auto s = RoomMgr->CurrentSession();
    if (!s || s->role != room::Role::Operator || s->state != room::State::Active) {
      return fail(errBrowserNotParticipant);
    }
    if (net.State != NetVerified || !consumer) return fail(errBrowserNotVerified);
    tunnelAddr = consumer->Addr();
  }
  return Chrome->Launch(url, tunnelAddr);
}

Status Service::CloseChrome() { return Chrome->Close(); }

std::string Service::TunnelAddress() const {
  std::lock_guard lock(mu);
  return consumer ? consumer->Addr() : std::string();
}

// Runs its steps once, so the destructor may call it again after an explicit Close. Stopping the
// wake signal makes the sync loop return at its next wait, but the thread is joined only in the
// destructor.
void Service::Close() {
  std::call_once(stopOnce, [this] {
    wake.stop();
    Signaling->DisconnectWS();
    std::unique_ptr<QuickRelay> q;
    {
      std::lock_guard lock(mu);
      // Ownership leaves the service under mu, and the relay is closed after the lock is released,
      // so a slow close does not block the users of mu.
      q = std::move(quick);
    }
    if (q) (void)q->Close();
  });
}

}  // namespace veloway::service
