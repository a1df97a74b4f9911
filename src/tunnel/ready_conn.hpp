// ReadyConn: a tunnel stream set up before a local connection asked for it,
// while it waits in the partner's pool and after a local connection took it.
//
// While it waits, one read stays pending on the stream, so that its end (the
// host or the relay closed it) is seen at once and not only when a browser
// connection is already riding on it, and a timer ends it at its maximum age
// (relays and tunnels close idle WebSockets). Once taken it is an ordinary
// stream: whatever the waiting read brought comes first.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

class ReadyConn final : public Conn {
 public:
  enum class End { closed, aged };
  using OnEnd = std::function<void(End)>;

  explicit ReadyConn(std::shared_ptr<Conn> stream);

  executor_type get_executor() override { return inner_->get_executor(); }
  bool readReady() override { return heldSize_ > 0 || inner_->readReady(); }
  bool incomingPending() override { return heldSize_ > 0 || inner_->incomingPending(); }

  // Starts waiting: onEnd runs once, on the executor, when the stream ends
  // or reaches maxAge before it is taken. Call on the executor.
  void wait(std::chrono::steady_clock::duration maxAge, OnEnd onEnd);
  // Hands the stream over: false when it has ended, or when something
  // arrived on it that was not looked at yet (most likely its end), in which
  // case it must not carry a local connection. Call on the executor.
  bool take();

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  void closeHere() override;

 private:
  // What one waiting read may bring: in practice the host's first answer
  // after the stream was taken.
  static constexpr std::size_t kHeld = 512;

  std::shared_ptr<ReadyConn> self();
  void waitingReadDone(boost::system::error_code ec, std::size_t n);
  void deliver();

  std::shared_ptr<Conn> inner_;
  boost::asio::steady_timer age_;
  OnEnd onEnd_;
  bool taken_ = false;
  bool ended_ = false;    // the waiting read failed
  bool reading_ = false;  // the waiting read is pending
  std::unique_ptr<std::uint8_t[]> held_;  // what the waiting read brought
  std::size_t heldPos_ = 0, heldSize_ = 0;
  boost::system::error_code heldError_;
  // A read of the new owner that came while the waiting read was pending.
  boost::asio::mutable_buffer pendingBuf_;
  IoHandler pending_;
};

}  // namespace veloway::tunnel
