// The session service: the one owner of the session this application can be
// in, and the only thing the local control API talks to. It keeps the local
// room record, hosts and approves, joins, keeps the record in step with the
// relay on a background thread, supervises the data plane and the exit,
// ends sessions with a list of cleanup steps, and holds the relay choice.
//
// Locks are taken in the order opMu -> mu -> the room Manager's lock.
// opMu is held for the whole of creating, joining, approving and leaving;
// mu guards the session fields and is never held while waiting for the
// network; statusMu guards the status caches and is never held together
// with mu. Work that waits for the network notes the session generation
// `gen` first and drops its result when the generation moved meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "browser/chrome_session.hpp"
#include "config/config.hpp"
#include "device/camera.hpp"
#include "egress/socks5.hpp"
#include "network/resolver.hpp"
#include "room/manager.hpp"
#include "service/background.hpp"
#include "service/quick_relay.hpp"
#include "service/views.hpp"
#include "service/wake_signal.hpp"
#include "signaling/client.hpp"
#include "signaling/records.hpp"
#include "tunnel/secret_invite.hpp"

namespace veloway::tunnel {
class Provider;
class Consumer;
}  // namespace veloway::tunnel

namespace veloway::service {

// The environment variable that names the default relay.
inline constexpr std::string_view ServerURLEnv = "TARNWICK_SERVER_URL";

using SteadyClock = std::chrono::steady_clock;

// How a Service is made. Every collaborator left empty gets its default;
// the settings below them only shape those defaults.
struct Options {
  // Collaborators.
  std::shared_ptr<room::Manager> RoomMgr;
  std::shared_ptr<browser::ChromeSession> Chrome;
  std::shared_ptr<network::Resolver> NetResolver;
  std::shared_ptr<const egress::SOCKS5Probe> Probe;        // local proxies; 4 s timeout by default
  std::shared_ptr<const egress::SOCKS5Probe> TunnelProbe;  // through the tunnel; 12 s timeout by default
  // The signaling client is made by the service (its hint events must wake
  // the synchronisation loop); these are its waits.
  signaling::ClientOptions SignalingOptions;
  // This machine's public address; by default the cached lookup through
  // NetResolver.
  std::function<Result<std::string>(const Context&)> DirectIP;
  // Starts a temporary relay. nullopt: the build's quick tunnel; an empty
  // function: quick mode is refused.
  std::optional<QuickStarter> StartQuick;
  // The default relay. nullopt: $TARNWICK_SERVER_URL, else the build's
  // default (none). Trailing "/" are removed.
  std::optional<std::string> PublicURL;

  // Settings of the default collaborators.
  std::vector<std::string> ExitIPURLs;    // both probes' exit-address endpoints; empty: the public ones
  std::vector<std::string> PublicIPURLs;  // NetResolver's endpoints; empty: the public ones
  std::string ChromePath;                 // the browser to start; empty: search the machine
  std::vector<uint16_t> ProbePorts;       // ports ProbeLocalProxies scans; empty: the usual ones
  std::optional<std::string> ConfigDir;   // nullopt: the settings folder ($TARNWICK_CONFIG_DIR or per user)
  std::function<device::CameraInfo()> DetectCamera;  // empty: device::DetectCamera
  uint16_t TunnelPort = 0;                // the partner's local tunnel port; 0: the system's choice

  // Timing. Tests move the clock to cross the one-minute rule without
  // waiting for it.
  std::function<SteadyClock::time_point()> Now;     // empty: the steady clock
  std::chrono::milliseconds SyncInterval{1200};      // synchronisation ticker
  // How often the host's proxy is checked while it is shared.
  std::chrono::milliseconds ProxyCheckInterval{5000};
  // Test seam: the host's control link is first dialled this much later, as
  // over a slow relay, so that the partner's first checks meet a tunnel whose
  // host side is not there yet.
  std::chrono::milliseconds ProviderHoldBack{0};
};

// What SetRelay gives: the view (the new one on success, the current one on
// failure), the health that was measured, and the error if it failed.
struct SetRelayResult {
  RelayView View;
  RelayHealth Health;
  std::optional<Error> Err;
};

class Service {
 public:
  // Ready, with its synchronisation loop running. Never fails.
  explicit Service(Options opts = {});
  // Close, then cancels work still waiting on the network and waits for the
  // background threads.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- core and views
  // The current session, or none.
  std::optional<SessionView> GetSession() const;
  // How the latest session ended, until the next one starts.
  std::optional<EndInfo> LastEnded() const;
  // Never fails; a failed address lookup gives an empty publicIp.
  SystemStatus GetSystemStatus();
  // The working local proxies (possibly none).
  std::vector<egress::ProbeResult> ProbeLocalProxies() const;
  // Probes the address exactly as given.
  egress::ProbeResult CheckProxyAddress(std::string_view address) const;
  // Starts the temporary browser through the tunnel; only for an approved
  // partner whose host's exit is verified.
  Status LaunchChrome(std::string_view url);
  // Closes the temporary browser and deletes its profile.
  Status CloseChrome();
  // The partner's local tunnel port as "127.0.0.1:PORT" while it is open,
  // else empty (programs other than the temporary browser use it).
  std::string TunnelAddress() const;

  // ---- hosting
  Result<SessionView> CreateRoom(std::string_view proxyAddress);
  Result<SessionView> ApproveJoin();

  // ---- joining
  Result<SessionView> JoinRoom(std::string_view invite);

  // ---- ending
  // The cleanup steps; empty when there was no session. Never fails.
  std::vector<StepResult> LeaveRoom();
  // The desktop shell's shutdown hook: leaves (waiting at most 5 s), then
  // Close. Always succeeds.
  Status ServiceShutdown();
  // Stops the background work once. Neither ends the session on the relay
  // nor stops the data plane.
  void Close();

  // ---- the host's speed limit (both directions together, bytes per second)
  // The saved limit, 0 for none.
  uint64_t SpeedLimit() const;
  // Sets the limit (0: none, else within the bounds of config::Config) for
  // the running session at once and saves it for the next ones. A failed
  // save is reported, but the limit applies all the same.
  Result<uint64_t> SetSpeedLimit(uint64_t bytesPerSecond);

  // ---- where the partner's traffic goes (host only)
  // Newest first; empty outside a hosted session.
  std::vector<DestinationView> Destinations() const;
  // Blocks a destination, named as Destinations shows it, for the rest of
  // the session: its streams end and new ones are refused. Gives the new
  // list.
  Result<std::vector<DestinationView>> BlockDestination(std::string_view destination);

  // ---- relay choice
  // Whether the hosted room's streams carry a window of their own (chosen
  // from the relay's kind when the room was made).
  bool HostStreamsWindowed() const;
  RelayView RelayConfig() const;
  RelayHealth CheckRelay(std::string_view url);
  SetRelayResult SetRelay(std::string_view mode, std::string_view url);

  // ---- the replaceable collaborators, fixed once the service is made
  const std::shared_ptr<room::Manager> RoomMgr;
  const std::shared_ptr<browser::ChromeSession> Chrome;
  const std::shared_ptr<network::Resolver> NetResolver;
  const std::shared_ptr<const egress::SOCKS5Probe> Probe;
  const std::shared_ptr<const egress::SOCKS5Probe> TunnelProbe;
  const std::unique_ptr<signaling::Client> Signaling;
  const std::function<Result<std::string>(const Context&)> DirectIP;
  const QuickStarter StartQuick;  // empty: quick mode refused
  const std::string PublicURL;    // empty: no default relay

 private:
  using TimePoint = SteadyClock::time_point;

  // A room closure on a relay that failed and is retried.
  struct pendingLeave {
    std::string url;
    std::string token;
  };

  // core
  std::optional<SessionView> viewLocked() const;
  Result<std::string> cachedPublicIP(const Context& ctx);
  TimePoint now() const;

  // relay choice
  std::string effectiveRelayModeLocked() const;
  RelayHealth measureRelay(const std::string& address);

  // synchronisation and supervision
  void syncLoop();
  void syncOnce();
  void ensureDataPlaneLocked();
  void refreshNetLocked(const signaling::RemoteRoom* room);
  void startCheckLocked();
  void checkNetwork(uint64_t checkGen, std::string tunnelAddr, std::string expectedExit);
  // The data plane has not had its chance yet (see NetworkView::Starting).
  bool dataPlaneStartingLocked() const;
  // Host: the message of the network view from the link and the proxy.
  void hostMessageLocked(bool linkOnline, const std::string& linkErr);
  void startProxyCheckLocked();
  void checkProxy(uint64_t checkGen, std::string proxyAddr);

  // ending
  std::vector<StepResult> endLocked(const std::string& reason);

  // Everything is destroyed in reverse order: the background threads are
  // joined (the destructor does it explicitly) before the state they use.
  mutable std::mutex opMu;
  mutable std::mutex mu;
  uint64_t gen = 0;
  std::string token;
  tunnel::Secret secret;
  std::string invite;
  std::string createID;  // opMu
  std::string joinKey;   // opMu
  std::string joinID;    // opMu
  std::unique_ptr<tunnel::Provider> provider;
  std::unique_ptr<tunnel::Consumer> consumer;
  std::unique_ptr<QuickRelay> quick;
  NetworkView net;
  bool checking = false;
  TimePoint lastCheck{};
  TimePoint lastOK{};
  // The data plane of this session: when its end started, and whether it
  // has been seen working (the host's link up once, a partner's check
  // through the tunnel succeeded once).
  TimePoint dataPlaneSince{};
  bool dataPlaneReady = false;
  Time activeSince;  // when the local state became active
  // Host: the checks of its own proxy while sharing.
  bool proxyChecking = false;
  TimePoint lastProxyCheck{};
  uint64_t proxyFailuresSeen = 0;
  std::optional<EndInfo> lastEnd;
  std::map<std::string, pendingLeave> pendingClose;
  std::string relayURL;
  std::string relayLabel;
  // Host: whether its streams carry their own window (the relay it talks to
  // cannot hold a fast sender back, or may not).
  bool windowStreams = true;
  config::Config relayCfg;
  std::string configDir;
  // Held from writing the settings file to changing relayCfg, so that after
  // saves at once the file and memory hold the same choice. Taken before
  // mu, never while waiting for the network.
  std::mutex saveMu;
  std::string joinRelay;  // opMu

  WakeSignal wake;
  std::once_flag stopOnce;

  mutable std::mutex statusMu;
  std::string pubIP;
  TimePoint pubIPAt{};
  device::CameraInfo camera;
  std::optional<TimePoint> cameraAt;

  std::vector<uint16_t> probePorts_;
  uint16_t tunnelPort_;
  std::function<device::CameraInfo()> detectCamera_;
  std::function<TimePoint()> now_;
  std::chrono::milliseconds syncInterval_;
  std::chrono::milliseconds proxyCheckInterval_;
  std::chrono::milliseconds providerHoldBack_;
  // Ends every network wait of the service when it is destroyed.
  Context life_;
  Background background_;
  std::thread syncThread_;
};

// A ready Service with its synchronisation loop running.
std::unique_ptr<Service> NewService(Options opts = {});

// The default relay from the environment variable's value (or the build's
// default when empty), without trailing "/".
std::string defaultRelayURL(const char* envValue);

}  // namespace veloway::service
