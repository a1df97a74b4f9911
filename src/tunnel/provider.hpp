// Provider: the host's end of the data plane. It holds the control link to
// the relay, and for each stream the relay announces there it opens the
// host half of the stream, runs the pinned TLS server over it, checks the
// partner's proof and then joins the stream to the host's local proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tunnel/destination_table.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/traffic_meter.hpp"

namespace veloway::tunnel {

class IoThread;
struct ProviderState;

struct ProviderOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Bounds the setup of one stream: the relay dial, the TLS handshake, the
  // partner's proof and the dial of the local proxy.
  Duration setupLimit = std::chrono::seconds(10);
  // Bounds one dial of the control link.
  Duration controlDialLimit = std::chrono::seconds(8);
  // Given each planned wait before the control link is dialled again, returns
  // how long to actually wait. Empty: wait as planned.
  std::function<Duration(Duration planned)> reconnectWait{};
  // Streams in setup at once (from the announcement to the checked proof).
  // Each holds a relay socket and a handshake; announcements beyond the
  // limit are dropped (the relay gives their partner sockets up after its
  // wait). A browser opens a few dozen connections at once at most.
  int maxSetups = 64;
  // The control link is first dialled this much later (a test stand-in for
  // a slow relay).
  Duration firstDialDelay{};
  // Read each stream's destination from its SOCKS5 request (the benchmark
  // turns it off to measure what it costs).
  bool readDestinations = true;
  // Agree on per-stream flow control with partners that offer it (the
  // benchmark turns it off to compare).
  bool windowed = true;
};

struct ProviderStatus {
  bool online = false;     // the control link is open
  int32_t active = 0;      // streams currently joined to the local proxy
  std::string lastErr;     // why the control link is down; empty while online
  uint64_t proxyFailures = 0;  // streams whose dial of the local proxy failed, so far
};

class Provider {
 public:
  ~Provider();  // Close, then waits briefly for the streams to wind down
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Safe from any thread.
  ProviderStatus Status() const;
  // The bytes carried since the start, seen from the host: up is what goes
  // to the partner. Safe from any thread.
  TrafficUsage Usage() const;
  // The speed limit in bytes per second for both directions together, 0 for
  // none; it applies at once to the streams already open. Safe from any
  // thread.
  void SetLimit(uint64_t bytesPerSecond);
  uint64_t Limit() const;
  // Where the partner's streams go, newest first. Safe from any thread.
  std::vector<DestinationRecord> Destinations() const;
  // Blocks the destination named as in Destinations for the rest of the
  // provider's life: its open streams end, and a new one ends as soon as
  // its request is read, before the request reaches the proxy. Safe from
  // any thread.
  veloway::Status BlockDestination(std::string_view destination);
  // Stops the control link and every stream, also those still in setup.
  // Returns without waiting for them; safe from any thread, idempotent.
  void Close();

 private:
  Provider() = default;
  friend Result<std::unique_ptr<Provider>> StartProvider(std::string_view, std::string_view, std::string_view,
                                                         std::string_view, const Secret&, ProviderOptions);
  std::shared_ptr<ProviderState> st_;
  std::unique_ptr<IoThread> io_;
};

// Starts sharing: returns at once with the control link being opened in the
// background, or the error of making the TLS server settings.
// proxyAddress is the local proxy as "host:port".
Result<std::unique_ptr<Provider>> StartProvider(std::string_view relayAddress, std::string_view roomKey,
                                                std::string_view token, std::string_view proxyAddress,
                                                const Secret& secret, ProviderOptions options = {});

}  // namespace veloway::tunnel
