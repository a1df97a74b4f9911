// Consumer: the partner's end of the data plane. A TCP port on the loopback
// address where every local connection becomes one tunnel stream: a relay
// WebSocket wrapped in TLS that accepts only the host's key, opened with the
// partner's proof. The port thereby behaves as the host's local proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/secret.hpp"

namespace veloway::tunnel {

class IoThread;
struct ConsumerState;

struct ConsumerOptions {
  // Bounds the setup of the stream for one local connection.
  std::chrono::steady_clock::duration setupLimit = std::chrono::seconds(15);
};

class Consumer {
 public:
  ~Consumer();  // Close, then waits briefly for the streams to wind down
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // "127.0.0.1:<port>"; the port stays the same for the consumer's life.
  std::string Addr() const;
  // Streams set up and currently carrying a local connection.
  int32_t Streams() const;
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

// Listens on 127.0.0.1 with a port of the system's choice and returns at
// once; streams are made on demand. Fails only when the port cannot be
// opened.
Result<std::unique_ptr<Consumer>> StartConsumer(std::string_view relayAddress, std::string_view roomKey,
                                                std::string_view token, const Secret& secret,
                                                ConsumerOptions options = {});

}  // namespace veloway::tunnel
