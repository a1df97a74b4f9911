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
//
// A window of kWindow carries at most kWindow per round trip: 2.5 MB/s at
// 100 ms. So a receiver whose local side keeps taking whole windows as fast
// as they come (nothing waits in its queue when it grants) doubles its
// window, up to kMostWindow, within what the session's WindowBudget has
// left. The receiver cannot tell a long round trip from a slow line (both
// look like a reader waiting for bytes), so a stream behind a slow line may
// grow as well: the budget, not the pace, is what bounds what the relay
// holds. A local side that reads slowly keeps bytes queued and its window
// where it is.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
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

// What the receive windows of one session's streams (one end, so one
// direction) add up to. Every stream starts with its window whatever the
// others hold; only growth is bounded. A Worker relay ends a stream with
// more than 4 MiB waiting for one half, and a room past 40 MiB in all: a
// stream's window stays below the first, a session's windows both ways
// below the second.
class WindowBudget {
 public:
  static constexpr std::size_t kTotal = 16u << 20;

  explicit WindowBudget(std::size_t total = kTotal) : total_(total) {}
  // A stream's start window, held whatever is left.
  void hold(std::size_t n) { held_ += n; }
  // Up to want more, as far as the total allows; what was taken.
  std::size_t grow(std::size_t want);
  void release(std::size_t n) { held_ -= n; }
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> held_{0};
};

class WindowConn final : public Conn {
 public:
  // The credit each end starts with. A stream's throughput is bound by
  // window / round trip: 256 KiB carries 25 MB/s at 10 ms. 64 streams then
  // hold 16 MiB per direction in a relay, the whole of a session's budget.
  static constexpr std::size_t kWindow = 256 * 1024;
  // The most a window grows to: 30 MB/s at 100 ms.
  static constexpr std::size_t kMostWindow = 3u << 20;
  static constexpr std::size_t kHeadSize = 4;
  static constexpr std::uint8_t kData = 0;
  static constexpr std::uint8_t kGrant = 1;
  // A sum of grants beyond this is a peer's fault, not a generous peer.
  static constexpr std::size_t kMaxCredit = 64u << 20;

  // carrier has finished its handshake (and the stream proof). The receive
  // window grows within budget; without one it stays at kWindow.
  explicit WindowConn(std::shared_ptr<TlsConn> carrier, std::shared_ptr<WindowBudget> budget = nullptr);
  ~WindowConn() override;

  executor_type get_executor() override;
  bool readReady() override;
  bool incomingPending() override;

  // Received bytes the local side has not read yet. Call on the executor.
  std::size_t buffered() const;
  // Bytes this end may still send. Call on the executor.
  std::size_t credit() const;
  // This end's receive window now. Call on the executor.
  std::size_t window() const;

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
