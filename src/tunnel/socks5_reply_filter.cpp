/*
 * Reads pass through a byte-wise state machine until it settles on the proxy's answers; once they
 * are accepted, later reads go straight to the inner connection. Until then data lands in buf_,
 * and answersRead decides whether to fail the read, read again or hand over what came behind the
 * answers. Those leftovers lie between heldPos_ and heldSize_ and are drained before the inner
 * connection is read again. Writes bypass all of this.
 */
#include "tunnel/socks5_reply_filter.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "tunnel/socks5_first_bytes.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Steps of the answers: the method reply (version, method), then the
// CONNECT reply (version, reply code, reserved, address type, the address
// or a name's length and the name, port).
enum Step { MethodVersion, Method, Version, Reply, Reserved, AddressType, NameLength, Address, Port };

auto handOn(Conn::IoHandler h) {
  return [h = std::move(h)](error_code ec, std::size_t n) mutable { std::move(h)(ec, n); };
}

}  // namespace

// Stops right after the byte that settles the state, so the result is also the offset of the
// application's data: 05 00 48 with only a greeting answered returns 2.
std::size_t Socks5ReplyReader::feed(const std::uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  while (i < n && state_ == State::Reading) take(data[i++]);
  return i;
}

void Socks5ReplyReader::take(std::uint8_t b) {
  auto refuse = [this] { state_ = State::Refused; };
  switch (step_) {
    case MethodVersion:
    case Version:
      if (b != kSocks5Version) return refuse();
      // Serves both version steps, because Step lists Method right after MethodVersion and Reply
      // right after Version; keep that order.
      ++step_;
      return;
    case Method:
      if (b != kSocks5NoAuth) return refuse();
      if (answered_ == Socks5Answered::Greeting) {
        state_ = State::Accepted;
      } else {
        step_ = Version;
      }
      return;
    case Reply:
      if (b != 0x00) return refuse();  // the proxy could not connect
      step_ = Reserved;
      return;
    case Reserved:
      step_ = AddressType;
      return;
    case AddressType:
      if (b == 0x01 || b == 0x04) {
        left_ = b == 0x01 ? 4 : 16;
        step_ = Address;
      } else if (b == 0x03) {
        step_ = NameLength;
      } else {
        refuse();
      }
      return;
    case NameLength:
      left_ = b;
      // An empty name skips Address, where decrementing a zero left_ would wrap around.
      step_ = left_ > 0 ? Address : Port;
      if (step_ == Port) left_ = 2;
      return;
    case Address:
      if (--left_ == 0) {
        left_ = 2;
        step_ = Port;
      }
      return;
    case Port:
      if (--left_ == 0) state_ = State::Accepted;
      return;
    default:
      return;
  }
}

Socks5ReplyFilter::Socks5ReplyFilter(std::shared_ptr<Conn> stream, Socks5Answered answered,
                                     std::atomic<std::uint64_t>* answersCount)
    : inner_(std::move(stream)), reader_(answered), answersCount_(answersCount) {}

std::shared_ptr<Socks5ReplyFilter> Socks5ReplyFilter::self() {
  // Needs the filter to be owned by a shared_ptr; the handlers hold the result to keep buf_ alive
  // during a read.
  return std::static_pointer_cast<Socks5ReplyFilter>(shared_from_this());
}

std::size_t Socks5ReplyFilter::giveHeld(asio::mutable_buffer b) {
  // With 12 answer bytes in a read of 20, 8 are held; a 5-byte buffer takes 5 and leaves 3 for the
  // next read.
  const std::size_t k = std::min(b.size(), heldSize_ - heldPos_);
  std::memcpy(b.data(), buf_.data() + heldPos_, k);
  heldPos_ += k;
  return k;
}

void Socks5ReplyFilter::readSome(asio::mutable_buffer b, IoHandler h) {
  if (reader_.state() == Socks5ReplyReader::State::Accepted) {
    if (heldPos_ < heldSize_) {
      // Posted so that the handler never runs inside the call that started the read.
      asio::post(get_executor(), [s = self(), b, h = std::move(h)]() mutable {
        const std::size_t k = s->giveHeld(b);
        std::move(h)(error_code(), k);
      });
      return;
    }
    inner_->async_read_some(b, handOn(std::move(h)));
    return;
  }
  inner_->async_read_some(asio::buffer(buf_), [s = self(), b, h = std::move(h)](error_code ec, std::size_t n) mutable {
    s->answersRead(b, std::move(h), ec, n);
  });
}

void Socks5ReplyFilter::answersRead(asio::mutable_buffer b, IoHandler h, error_code ec, std::size_t n) {
  // Bytes that arrive together with an error are still fed, since they may complete the answers.
  const std::size_t took = reader_.feed(buf_.data(), n);
  if (answersCount_ != nullptr) answersCount_->fetch_add(took, std::memory_order_relaxed);
  switch (reader_.state()) {
    case Socks5ReplyReader::State::Refused:
      // What the application was promised did not happen: the stream ends
      // here, and nothing the proxy said after it reaches the application.
      std::move(h)(asio::error::connection_refused, 0);
      return;
    case Socks5ReplyReader::State::Reading:
      if (ec) {
        std::move(h)(ec, 0);
      } else {
        readSome(b, std::move(h));
      }
      return;
    case Socks5ReplyReader::State::Accepted:
      heldPos_ = took;
      heldSize_ = n;
      if (heldPos_ < heldSize_) {
        std::move(h)(error_code(), giveHeld(b));
      } else if (ec) {
        std::move(h)(ec, 0);
      } else {
        // Nothing followed the answers, so this second read goes directly into the caller's buffer
        // instead of completing with zero bytes.
        readSome(b, std::move(h));
      }
      return;
  }
}

void Socks5ReplyFilter::writeSome(asio::const_buffer b, IoHandler h) { inner_->async_write_some(b, handOn(std::move(h))); }

}  // namespace veloway::tunnel
