// The relay's WebSocket sockets after the upgrade: stream halves used as
// byte streams (StreamConn), the accept-side wrapper that reports the end of
// its stream (NotifyConn), hint and control links (WsLink), and `pipe`, the
// splice of two stream halves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/closable.hpp"
#include "server/registry.hpp"
#include "server/signals.hpp"
#include "server/timing.hpp"

namespace veloway::server {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = beast::http::request<beast::http::empty_body>;

// A stream half as a byte stream: reads give the payload of binary messages
// one after another, each write is one binary message.
class StreamConn : public Closable {
 public:
  virtual const Executor& executor() const = 0;
  // Bytes read, or none once the stream has ended (error, close, or a text
  // message). Zero is an empty message.
  virtual asio::awaitable<std::optional<size_t>> read(asio::mutable_buffer b) = 0;
  // False once the stream has ended.
  virtual asio::awaitable<bool> write(asio::const_buffer b) = 0;
};

// A WebSocket over a TCP socket, known to the server's registry so that
// shutdown can cut it. Runs on the executor of the socket it was made from.
class WsBase : public Abortable, public std::enable_shared_from_this<WsBase> {
 public:
  ~WsBase() override;
  void abort() override;
  const Executor& executor() const { return ex_; }
  // Completes the opening handshake for an already checked request; on
  // failure the socket is closed and false returned.
  asio::awaitable<bool> accept(const Request& req);

 protected:
  WsBase(tcp::socket&& sock, Registry& reg, const Timing& timing);
  void hardClose();  // on the executor

  Executor ex_;
  websocket::stream<tcp::socket> ws_;
  Registry& reg_;
  Timing timing_;
  bool closed_ = false;
};

class WsStream final : public StreamConn, public WsBase {
 public:
  static std::shared_ptr<WsStream> make(tcp::socket&& sock, Registry& reg, const Timing& timing);
  const Executor& executor() const override { return ex_; }
  asio::awaitable<std::optional<size_t>> read(asio::mutable_buffer b) override;
  asio::awaitable<bool> write(asio::const_buffer b) override;
  // A normal closing handshake, then the socket. The handshake waits for a
  // write in flight, which a peer that stopped reading never lets finish:
  // past the close grace the socket is cut.
  void close() override;
  void cut() override { abort(); }

 private:
  WsStream(tcp::socket&& sock, Registry& reg, const Timing& timing)
      : WsBase(std::move(sock), reg, timing), closeGrace_(ex_) {}
  void startClose();
  asio::steady_timer closeGrace_;
  bool closeStarted_ = false;
  bool ended_ = false;  // a read failed or a text message came; later reads end at once
};

// Forwards to a stream half; closing it also raises `done`, once.
class NotifyConn final : public StreamConn {
 public:
  NotifyConn(std::shared_ptr<StreamConn> inner, Executor doneEx)
      : inner_(std::move(inner)), done(std::make_shared<Event>(std::move(doneEx))) {}
  const Executor& executor() const override { return inner_->executor(); }
  asio::awaitable<std::optional<size_t>> read(asio::mutable_buffer b) override { return inner_->read(b); }
  asio::awaitable<bool> write(asio::const_buffer b) override { return inner_->write(b); }
  void close() override {
    inner_->close();
    done->raise();
  }
  void cut() override {
    inner_->cut();
    done->raise();
  }

 private:
  std::shared_ptr<StreamConn> inner_;

 public:
  std::shared_ptr<Event> done;
};

// A hint channel or control link: the relay only writes to it (queued text
// messages and pings) and reads to notice its end.
class WsLink final : public Link, public WsBase {
 public:
  static std::shared_ptr<WsLink> make(tcp::socket&& sock, Registry& reg, const Timing& timing);
  void wake() override;
  void close() override { abort(); }
  void finish() override;
  // Until the socket ends: writes each message `next` yields (it is asked
  // again after every write and wake-up), pings every ping period and ends
  // when a write, a ping or its pong takes longer than the write limit.
  // Closes the socket before it returns.
  asio::awaitable<void> run(std::function<std::optional<std::string>()> next);

 private:
  WsLink(tcp::socket&& sock, Registry& reg, const Timing& timing);
  asio::awaitable<void> reader(std::shared_ptr<Event> ended);
  void armGuard(SteadyTime by);

  std::shared_ptr<Waker> waker_;
  asio::steady_timer guard_;
  asio::steady_timer finishBy_;
  bool gotPong_ = false;
  bool finishing_ = false;  // on the executor
};

// Copies both ways with 32 KiB buffers until either direction ends, then
// closes both halves and waits for the other direction to finish.
asio::awaitable<void> pipe(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b);

}  // namespace veloway::server
