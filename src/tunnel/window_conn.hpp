// WindowConn: a tunnel stream with per-stream flow control between the two
// Veloway ends, carried inside the pinned TLS of the stream.
//
// A relay copies each message of a stream to the other end at once, and a
// Worker relay has no way to hold a fast sender back: what a slow reader
// has not taken waits in the relay's memory. So the two ends bound it
// themselves. Each receiver grants its sender a window; the sender never
// has more than the granted bytes on the way, and the receiver grants more
// as its local side takes bytes out. Whatever the relay holds for a stream is
// then at most one window per direction.
//
// On the wire, inside TLS, everything is a frame with a 4-byte head: a type
// byte and a 24-bit big-endian value.
// - data (type 0): the value is the length of the payload that follows
//   (at least 1, at most the credit the sender holds);
// - window (type 1): the value is how many more bytes the sender may send
//   (at least 1). A receiver grants again what its local side took; it may
//   grant more (a sender takes grants up to kMaxCredit in all).
// Both ends start with kWindow of credit for the other, so the first bytes
// leave without waiting for a grant. A frame beyond the credit granted, or a
// frame of another shape, ends the stream: the peer is not to be trusted.
//
// The two ends use it only when both offered it: the partner's TLS client
// offers the ALPN value kWindowProtocol, the host's TLS server selects it.
// Another implementation, or an end with it turned off, leaves ALPN
// unselected and the stream carries raw bytes as before.
//
// The receiving side reads the carrier all the time, into a buffer no
// larger than the credit it granted, so a window frame never waits behind
// data that the local side has not taken yet (each end's writer would
// otherwise wait for the other's reader).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class TlsConn;

// The ALPN value both ends offer for windowed streams.
inline constexpr std::string_view kWindowProtocol = "veloway-window/1";

// The partner's client settings offer the windowed framing; the host's
// server settings select it when offered. Both fail only when OpenSSL does.
Status offerWindow(boost::asio::ssl::context& client);
Status acceptWindow(boost::asio::ssl::context& server);
// The handshake on ssl agreed on the windowed framing.
bool windowAgreed(SSL* ssl);

class WindowConn final : public Conn {
 public:
  // The credit each end starts with and keeps granting. A stream's
  // throughput is bound by window / round trip: 256 KiB carries 25 MB/s at
  // 10 ms. 64 streams then hold at most 16 MiB per direction in a relay.
  static constexpr std::size_t kWindow = 256 * 1024;
  static constexpr std::size_t kHeadSize = 4;
  static constexpr std::uint8_t kData = 0;
  static constexpr std::uint8_t kGrant = 1;
  // A sum of grants beyond this is a peer's fault, not a generous peer.
  static constexpr std::size_t kMaxCredit = 64u << 20;

  // carrier has finished its handshake (and the stream proof). window is the
  // credit both ends start with: both must use the same (tests use small
  // ones).
  explicit WindowConn(std::shared_ptr<TlsConn> carrier, std::size_t window = kWindow);
  ~WindowConn() override;

  executor_type get_executor() override;
  bool readReady() override;
  bool incomingPending() override;

  // Received bytes the local side has not read yet. Call on the executor.
  std::size_t buffered() const;
  // Bytes this end may still send. Call on the executor.
  std::size_t credit() const;

  // A frame head, for tests that play a peer.
  static std::array<std::uint8_t, kHeadSize> head(std::uint8_t type, std::size_t value);

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  void closeHere() override;

 private:
  // The reader's loop holds the engine, not this handle, so that the last
  // owner's release still ends the stream.
  class Engine;
  std::shared_ptr<Engine> engine_;
};

}  // namespace veloway::tunnel
