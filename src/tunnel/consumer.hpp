// Consumer: the partner's end of the data plane. A TCP port on the loopback
// address where every local connection becomes one tunnel stream: a relay
// WebSocket wrapped in TLS that accepts only the host's key, opened with the
// partner's proof. The port thereby behaves as the host's local proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/secret.hpp"
#include "tunnel/traffic_meter.hpp"

namespace veloway::tunnel {

class IoThread;
struct ConsumerState;

struct ConsumerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Bounds the setup of the stream for one local connection.
  Duration setupLimit = std::chrono::seconds(15);
  // Streams kept ready (relay dialled, pinned handshake done, proof sent)
  // for the next local connections, which then cost no round trip to the
  // relay before their first byte; 0 turns the pool off. Each one holds two
  // relay sockets and about 50 KiB on each end while it waits.
  int poolSize = 4;
  // A ready stream older than this is closed and replaced: relays and the
  // tunnels in front of them close WebSockets that stay idle for long.
  Duration poolMaxAge = std::chrono::seconds(30);
  // A browser opens a page's connections all at once (up to six to each of
  // its servers), many more than poolSize. When local connections come
  // faster than the pool refills, the pool grows to the number that came
  // since it was last full, up to poolBurstMax (and to half the relay
  // socket cap, so that carrying streams keep the rest), and holds that
  // size for poolBurstHold after such a burst was last seen. Then it
  // shrinks back to poolSize: the extra ready streams are not replaced
  // when they reach poolMaxAge. poolBurstMax <= poolSize: no growth.
  int poolBurstMax = 32;
  Duration poolBurstHold = std::chrono::seconds(60);
  // Given each planned wait before the pool tries the relay again after a
  // failure, returns how long to actually wait. Empty: wait as planned.
  std::function<Duration(Duration planned)> poolRetryWait{};
  // The local port to listen on; 0 lets the system choose. A fixed port
  // is for programs set up once with it (the terminal's --port).
  uint16_t port = 0;
  // Answer a local SOCKS5 greeting that offers "no authentication" at once
  // and send it on with the CONNECT behind it: a new connection then costs
  // one round trip to the host's proxy fewer.
  bool answerSocksGreeting = true;
  // Also answer the CONNECT with success at once, so that the application's
  // first bytes follow it without waiting for the host's proxy (as Tor's
  // optimistic data). A CONNECT the proxy refuses ends the local connection
  // a round trip later instead of being reported with its reason.
  bool optimisticConnect = false;
  // At most this many open relay sockets (streams in setup, ready and
  // carrying); further local connections wait for a slot, within
  // setupLimit. 0: no cap.
  int maxRelaySockets = 0;
  // Offer the host per-stream flow control, so that a relay never holds
  // more than a window of a stream that this end reads slowly (the
  // benchmark turns it off to compare).
  bool windowed = true;
};

// The cap for a relay reached through a quick tunnel, which carries at most
// 200 requests in flight; kept below it for the tunnel's own requests.
inline constexpr int kQuickTunnelRelaySockets = 189;

class Consumer {
 public:
  ~Consumer();  // Close, then waits briefly for the streams to wind down
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // "127.0.0.1:<port>"; the port stays the same for the consumer's life.
  std::string Addr() const;
  // Streams set up and currently carrying a local connection.
  int32_t Streams() const;
  // Streams set up and waiting in the pool for a local connection.
  int32_t Ready() const;
  // Local connections waiting for a free relay socket (see maxRelaySockets).
  int32_t Waiting() const;
  // The bytes carried since the start, seen from the partner: up is what
  // goes to the host. Safe from any thread.
  TrafficUsage Usage() const;
  // Builds one stream through the relay (relay dial, pinned TLS handshake,
  // proof sent) within ctx. The connection lives on the consumer's own loop:
  // use it from coroutines on its get_executor(). Blocks the calling thread,
  // so it must not be called on that loop. A host whose key differs from the
  // secret's fails with errWrongHost.
  Result<std::shared_ptr<Conn>> Dial(const Context& ctx);
  // Stops accepting (the port is released before Close returns) and closes
  // every stream, also those still in setup. Safe from any thread,
  // idempotent; does not wait for the streams to wind down.
  void Close();

 private:
  Consumer() = default;
  friend Result<std::unique_ptr<Consumer>> StartConsumer(std::string_view, std::string_view, std::string_view,
                                                         const Secret&, ConsumerOptions);
  std::shared_ptr<ConsumerState> st_;
  std::unique_ptr<IoThread> io_;
};

// Listens on 127.0.0.1 (on options.port, or a port of the system's choice)
// and returns at once; streams are made on demand. Fails only when the port
// cannot be opened.
Result<std::unique_ptr<Consumer>> StartConsumer(std::string_view relayAddress, std::string_view roomKey,
                                                std::string_view token, const Secret& secret,
                                                ConsumerOptions options = {});

}  // namespace veloway::tunnel
