// The client for a relay: the room API (create, join, approve, leave,
// status), the health check, and the hint channel on which the relay pushes
// room events.
//
// Room requests and health checks may be sent from any thread at the same
// time. At most one hint listener runs; its events reach the callback given
// at construction, on the listener's own thread, one at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "signaling/hint_listener.hpp"
#include "signaling/http_error.hpp"
#include "signaling/http_transport.hpp"
#include "signaling/records.hpp"

namespace veloway::signaling {

inline const Error errNoServer = Error::define("no signaling server configured");
inline const Error errNotRelay = Error::define("not a Tarnwick relay");

// The client's waits. The defaults are the protocol's; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds requestLimit{8000};  // one room request or health check, overall
  std::chrono::milliseconds retryDelay{350};     // before the one retry of a dropped request
  HintTiming hint;
};

class Client {
 public:
  Client(std::string_view serverURL, EventCallback onEvent, ClientOptions options = {});
  // Stops the hint listener.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string URL() const;
  void SetURL(std::string_view serverURL);
  bool IsConfigured() const;

  Result<RemoteRoom> CreateRoom(const Context& ctx, std::string_view exitIP, std::string_view requestID);
  Result<RemoteRoom> JoinRoom(const Context& ctx, std::string_view roomKey, std::string_view joinID);
  Status ApproveRoom(const Context& ctx, std::string_view roomKey, std::string_view token);
  Status LeaveRoom(const Context& ctx, std::string_view roomKey, std::string_view token);
  // Leaves a room on the relay at relayURL rather than the current one.
  Status LeaveRoomAt(const Context& ctx, std::string_view relayURL, std::string_view roomKey,
                     std::string_view token);
  Result<RemoteRoom> GetRoomStatus(const Context& ctx, std::string_view roomKey, std::string_view token);

  // Asks the relay at relayURL (not the current one) whether it is a relay
  // of the protocol this client speaks. When the relay answers with another
  // protocol version, the error carries the relay's Health: err.as<Health>().
  Result<Health> CheckHealth(const Context& ctx, std::string_view relayURL);

  // Replaces any running hint listener with one for this room; returns at
  // once. The listener uses the relay address current at this call.
  void Subscribe(std::string_view roomKey, std::string_view token);
  // Stops the running hint listener, if any; no event is delivered after
  // this returns (unless called from the event callback itself).
  void DisconnectWS();

 private:
  // The body of a 200 answer, or the error. The body is kept only when
  // wantBody is set.
  Result<std::string> requestAt(const Context& ctx, const std::string& base, const std::string& method,
                                const std::string& path, const Json* body, std::string_view token, bool wantBody);
  Result<std::string> request(const Context& ctx, const std::string& method, const std::string& path,
                              const Json* body, std::string_view token, bool wantBody) {
    return requestAt(ctx, URL(), method, path, body, token, wantBody);
  }

  Result<RemoteRoom> roomRequest(const Context& ctx, const std::string& method, const std::string& path,
                                 const Json* body, std::string_view token);

  const ClientOptions options_;
  const EventCallback onEvent_;
  HTTPTransport http_;

  // Stops a listener taken out of hints_ (if any) and waits for it and for
  // those stopped earlier from their own callbacks, except one whose
  // callback is running on this thread: that one is kept for later.
  void retire(std::unique_ptr<HintListener> listener);

  mutable std::mutex mu_;  // guards serverURL_, hints_ and stopping_
  std::string serverURL_;
  std::unique_ptr<HintListener> hints_;
  // Listeners stopped from inside their own callback. A thread cannot wait
  // for itself, so another call (the next Subscribe or DisconnectWS, at the
  // latest the destructor) waits for them: none outlives the client.
  std::vector<std::unique_ptr<HintListener>> stopping_;
};

std::unique_ptr<Client> NewClient(std::string_view serverURL, EventCallback onEvent, ClientOptions options = {});

}  // namespace veloway::signaling
