// Socks5ReplyFilter: the return path of a stream whose SOCKS5 greeting (and
// perhaps CONNECT) the partner already answered to the local application.
// The host's proxy still answers them; the filter takes those answers off
// the front of what the stream brings, so the application does not get
// them twice, and ends the stream when they are not what the partner
// promised: a method other than "no authentication", or a CONNECT that
// failed. Everything after them passes untouched.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "tunnel/conn.hpp"

namespace veloway::tunnel {

// How much of the proxy's answers the filter takes off.
enum class Socks5Answered {
  Greeting,            // the method reply (05 00)
  GreetingAndConnect,  // the method reply, then a successful CONNECT reply
};

// Reads the host proxy's answers from the front of a stream, byte by byte.
class Socks5ReplyReader {
 public:
  enum class State { Reading, Accepted, Refused };
  explicit Socks5ReplyReader(Socks5Answered answered) : answered_(answered) {}
  // Takes the bytes that belong to the answers; returns how many it took.
  std::size_t feed(const std::uint8_t* data, std::size_t n);
  State state() const { return state_; }

 private:
  void take(std::uint8_t b);
  Socks5Answered answered_;
  State state_ = State::Reading;
  int step_ = 0;
  std::size_t left_ = 0;
};

class Socks5ReplyFilter final : public Conn {
 public:
  // answersCount, when given, gets the bytes of the answers taken off: they
  // crossed the stream even though the application never sees them.
  Socks5ReplyFilter(std::shared_ptr<Conn> stream, Socks5Answered answered,
                    std::atomic<std::uint64_t>* answersCount = nullptr);

  executor_type get_executor() override { return inner_->get_executor(); }
  bool readReady() override { return heldPos_ < heldSize_ || inner_->readReady(); }
  bool incomingPending() override { return heldPos_ < heldSize_ || inner_->incomingPending(); }

 protected:
  void readSome(boost::asio::mutable_buffer b, IoHandler h) override;
  void writeSome(boost::asio::const_buffer b, IoHandler h) override;
  void closeHere() override { inner_->close(); }

 private:
  std::shared_ptr<Socks5ReplyFilter> self();
  void answersRead(boost::asio::mutable_buffer b, IoHandler h, boost::system::error_code ec, std::size_t n);
  std::size_t giveHeld(boost::asio::mutable_buffer b);

  std::shared_ptr<Conn> inner_;
  Socks5ReplyReader reader_;
  std::atomic<std::uint64_t>* answersCount_;
  // The longest answers (2 + 4 + 1 + 255 + 2 bytes) fit in one read; what
  // the read brings beyond them is handed on from here.
  std::array<std::uint8_t, 512> buf_{};
  std::size_t heldPos_ = 0, heldSize_ = 0;
};

}  // namespace veloway::tunnel
