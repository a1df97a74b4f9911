// A relay WebSocket used as a plain byte stream, the carrier of every tunnel
// stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/ws_dial.hpp"

namespace veloway::tunnel {

// Every write goes out as one binary message; reads deliver the payloads of
// incoming binary messages one after another, so message boundaries carry no
// meaning and messages may be of any size. A text message ends the stream.
// Closing sends the normal-closure status (and drops the connection if the
// peer does not finish the closing handshake promptly).
class WsByteStream final : public Conn {
 public:
  explicit WsByteStream(std::unique_ptr<WebSocket> ws);
  ~WsByteStream() override;

  executor_type get_executor() override { return ws_->get_executor(); }

  // From `at` on, pending and later reads and writes fail and the stream is
  // finished; nullopt clears the deadline. Call on the stream's executor.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> at);

  // Keeps `held` until the connection is dropped: its socket closed, at the
  // latest when the stream is destroyed. After close() that is a while
  // later (the closing handshake), so what stands for the open socket, such
  // as a slot under a cap on open sockets, lasts exactly as long as it.
  // Call on the stream's executor.
  void holdUntilDropped(std::shared_ptr<void> held) { held_ = std::move(held); }

  bool readReady() override;
  bool incomingPending() override;

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  void closeHere() override;

 private:
  struct ReadOp;
  std::shared_ptr<WsByteStream> self();
  void drop();

  std::unique_ptr<WebSocket> ws_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer closeGrace_;
  unsigned deadlineGen_ = 0;
  bool ended_ = false;    // a text message arrived
  boost::system::error_code readError_;  // kept until the bytes read before it are handed on
  bool closing_ = false;
  std::shared_ptr<void> held_;
};

// dialWS, then the connection as a byte stream. The stream does not depend
// on ctx once the dial is done; it lives until it is closed.
boost::asio::awaitable<Result<std::shared_ptr<WsByteStream>>> dialStream(Context ctx, std::string address,
                                                                           std::string token);

}  // namespace veloway::tunnel
