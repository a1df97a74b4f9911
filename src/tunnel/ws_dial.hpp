// Client WebSockets to the relay: the authenticated dial shared by the
// control link and both halves of every tunnel stream.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veloway::tunnel {

// The most a single incoming message may hold on a freshly dialled WebSocket.
inline constexpr std::uint64_t kWSReadLimit = 1 << 20;

// Carried by a dial error when the relay answered the upgrade request with
// an HTTP status instead of switching protocols.
struct WSRefusal {
  int status = 0;
};

// An open client WebSocket, plain (ws://) or over TLS (wss://). Lives on one
// executor; at most one read, one write and one close at a time.
class WebSocket {
 public:
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using CloseHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  virtual ~WebSocket() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;

  // Limit for one incoming message; 0 lifts it.
  virtual void setReadLimit(std::uint64_t bytes) = 0;
  // Settings for carrying a byte stream: no message limit, and each write
  // goes out as one frame in as few socket writes as the masking buffer
  // allows (the default splits every write into 4 KiB frames).
  virtual void useForStream() = 0;
  // Reads one whole message into buf (text and binary alike).
  virtual void readMessage(boost::beast::flat_buffer& buf, IoHandler h) = 0;
  // Reads part of the current message; gotText() tells its kind afterwards.
  virtual void readSome(boost::asio::mutable_buffer b, IoHandler h) = 0;
  virtual bool gotText() const = 0;
  // The current message has been read to its end.
  virtual bool messageDone() const = 0;
  // Bytes are waiting in the socket, so a read will not wait for the peer.
  virtual bool bytesReady() = 0;
  // Bytes, the peer's end or an error wait in the socket (socketReadable).
  virtual bool socketReadable() = 0;
  // Sends b as one binary message.
  virtual void writeBinary(boost::asio::const_buffer b, IoHandler h) = 0;
  // Closing handshake with the normal-closure status.
  virtual void closeNormal(CloseHandler h) = 0;
  // Drops the connection at once, without a closing handshake.
  virtual void closeNow() = 0;

  template <class Token>
  auto async_read_message(boost::beast::flat_buffer& buf, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, &buf](auto handler) { readMessage(buf, IoHandler(std::move(handler))); }, token);
  }
};

// Opens a WebSocket to `address` (ws:// or wss://) on the calling
// coroutine's executor, sending "Authorization: Bearer <token>" (also for an
// empty token) and no subprotocol, within ctx. wss:// verifies the server's
// certificate chain and name against the system's trust store and sends the
// host name as SNI. The connection then accepts messages of up to 1 MiB.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> dialWS(Context ctx, std::string address, std::string token);

}  // namespace veloway::tunnel
