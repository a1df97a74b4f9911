#include "tunnel/ready_conn.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// A type-erased handler passed to the stream as a plain one: used as a
// completion token itself, it would be wrapped again without end.
auto handOn(Conn::IoHandler h) {
  return [h = std::move(h)](error_code ec, std::size_t n) mutable { std::move(h)(ec, n); };
}
}  // namespace

ReadyConn::ReadyConn(std::shared_ptr<Conn> stream) : inner_(std::move(stream)), age_(inner_->get_executor()) {}

std::shared_ptr<ReadyConn> ReadyConn::self() { return std::static_pointer_cast<ReadyConn>(shared_from_this()); }

void ReadyConn::wait(std::chrono::steady_clock::duration maxAge, OnEnd onEnd) {
  onEnd_ = std::move(onEnd);
  held_ = std::make_unique_for_overwrite<std::uint8_t[]>(kHeld);
  reading_ = true;
  inner_->async_read_some(asio::buffer(held_.get(), kHeld),
                          [s = self()](error_code ec, std::size_t n) { s->waitingReadDone(ec, n); });
  age_.expires_after(maxAge);
  age_.async_wait([s = self()](error_code ec) {
    if (ec || s->taken_ || !s->onEnd_) return;
    std::exchange(s->onEnd_, nullptr)(End::aged);
  });
}

bool ReadyConn::take() {
  if (ended_ || inner_->incomingPending()) return false;
  taken_ = true;
  onEnd_ = nullptr;
  age_.cancel();
  return true;
}

void ReadyConn::waitingReadDone(error_code ec, std::size_t n) {
  reading_ = false;
  heldSize_ = n;
  heldError_ = ec;
  if (ec) ended_ = true;
  if (!taken_) {
    // Bytes from the host before the partner sent any are kept for the new
    // owner; an end is reported.
    if (ended_ && onEnd_) std::exchange(onEnd_, nullptr)(End::closed);
    return;
  }
  if (pending_) deliver();
}

// Hands the held bytes, then the held error, to the read that waits for them.
void ReadyConn::deliver() {
  IoHandler h = std::move(pending_);
  if (heldPos_ == heldSize_) {
    held_.reset();
    std::move(h)(std::exchange(heldError_, error_code()), 0);
    return;
  }
  const std::size_t k = std::min(pendingBuf_.size(), heldSize_ - heldPos_);
  std::memcpy(pendingBuf_.data(), held_.get() + heldPos_, k);
  heldPos_ += k;
  if (heldPos_ == heldSize_) {
    heldPos_ = heldSize_ = 0;
    held_.reset();
  }
  std::move(h)(error_code(), k);
}

void ReadyConn::readSome(asio::mutable_buffer b, IoHandler h) {
  pendingBuf_ = b;
  pending_.swap(h);  // Boost 1.81's move assignment of a handler recurses without end
  if (reading_) return;  // the waiting read completes it
  if (heldSize_ > 0 || heldError_) {
    asio::post(get_executor(), [s = self()] { s->deliver(); });
    return;
  }
  held_.reset();
  inner_->async_read_some(b, handOn(std::move(pending_)));
}

void ReadyConn::writeSome(asio::const_buffer b, IoHandler h) { inner_->async_write_some(b, handOn(std::move(h))); }

void ReadyConn::closeHere() {
  onEnd_ = nullptr;
  age_.cancel();
  inner_->close();
}

}  // namespace veloway::tunnel
