// The records the page reads from the session service, and how each is
// written as JSON: keys in their fixed order, fields marked "omitted when
// empty" left out when they hold the empty text or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "device/camera.hpp"
#include "room/session.hpp"

namespace veloway::service {

// Values of NetworkView::State.
inline constexpr std::string_view NetIdle = "IDLE";
inline constexpr std::string_view NetSharing = "SHARING";
inline constexpr std::string_view NetConnecting = "CONNECTING";
inline constexpr std::string_view NetVerified = "VERIFIED";
inline constexpr std::string_view NetFailed = "FAILED";

// The data plane and the exit check as the page shows them. The empty view
// (State "") exists only between sessions.
struct NetworkView {
  std::string State;           // "IDLE", "SHARING", "CONNECTING", "VERIFIED", "FAILED"
  std::string Message;         // progress or error sentence
  std::string Warning;         // caution about the exit addresses
  std::string ProxyAddress;    // host: the local proxy being shared
  std::string ExpectedExitIP;  // the host's proxy exit measured at room creation
  std::string ExitIP;          // partner: the exit measured through the tunnel
  std::string DirectIP;        // this machine's own public address
  bool RelayOnline = false;    // host: its relay link is up; partner: the host's is
  int64_t Streams = 0;         // tunnel connections carried now
  Time CheckedAt;              // end of the last exit check; zero before the first
  // The data plane has not had its chance yet: the host's control link has
  // not connected for the first time, or the partner's tunnel has not
  // carried its first check, and the first seconds have not passed. A
  // failure meanwhile is not a result.
  bool Starting = false;
  // Host: why its local proxy failed its latest check while sharing; empty
  // while it answers.
  std::string ProxyError;
  int64_t Waiting = 0;         // partner: local connections waiting for a free relay socket
  // Bytes carried since the session's data plane started, and bytes per
  // second over the last two seconds, seen from this side: up is what it
  // sends to the other side.
  uint64_t BytesUp = 0;
  uint64_t BytesDown = 0;
  uint64_t RateUp = 0;
  uint64_t RateDown = 0;
  // Host only: the speed limit in bytes per second, 0 for none.
  std::optional<uint64_t> LimitBytesPerSecond;

  bool operator==(const NetworkView&) const = default;
};

// The current session: the room record at the top level, then these.
struct SessionView {
  room::Session Session;
  std::string Invite;  // host only
  std::string Relay;   // the relay to show, without "https://" / "http://"
  NetworkView Network;
  bool ChromeRunning = false;
  Time ActiveSince;  // when this side's session became active; zero before
};

// One cleanup step of ending a session.
struct StepResult {
  std::string Step;
  bool Success = false;
  bool Skipped = false;
  std::string Error;

  bool operator==(const StepResult&) const = default;
};

// How the latest session ended.
struct EndInfo {
  std::string Reason;
  std::vector<StepResult> Results;
  Time At;
  // The room expired because this side was away (asleep or offline) too
  // long: joining again with the same invite is the way back.
  bool CanRejoin = false;
};

// The saved relay choice as the page sees it.
struct RelayView {
  std::string Mode;  // the effective mode: "quick", "public" or "custom"
  std::string CustomWorkerURL;
  bool PublicAvailable = false;

  bool operator==(const RelayView&) const = default;
};

// The outcome of checking one relay.
struct RelayHealth {
  bool OK = false;
  std::string URL;
  bool Worker = false;
  int64_t LatencyMs = 0;
  std::string Error;

  bool operator==(const RelayHealth&) const = default;
};

// One destination of the partner's streams, as the host is shown it.
struct DestinationView {
  std::string Destination;  // "example.com:443", "1.2.3.4:443", "[2001:db8::1]:443" or "unknown"
  uint64_t Connections = 0;
  uint64_t Bytes = 0;
  Time LastSeen;
  bool Blocked = false;

  bool operator==(const DestinationView&) const = default;
};

struct SystemStatus {
  std::string PublicIP;  // written even when empty
  device::CameraInfo Camera;
  bool ChromeRunning = false;
  std::string ServerURL;  // the relay the signaling client points at
  std::string Platform;   // "linux" or "macos": which texts name this machine
};

Json toJson(const NetworkView& v);
Json toJson(const SessionView& v);
Json toJson(const StepResult& s);
// Always an array, also when empty.
Json toJson(const std::vector<StepResult>& steps);
Json toJson(const EndInfo& e);
Json toJson(const RelayView& v);
Json toJson(const RelayHealth& h);
Json toJson(const SystemStatus& s);
Json toJson(const DestinationView& d);
// Always an array, also when empty.
Json toJson(const std::vector<DestinationView>& list);

}  // namespace veloway::service
