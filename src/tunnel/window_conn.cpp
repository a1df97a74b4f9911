#include "tunnel/window_conn.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <cstring>
#include <deque>
#include <string>

#include "base/copy_buffer.hpp"
#include "tunnel/secret_cert.hpp"
#include "tunnel/tls_stream.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The ALPN list as it goes on the wire: each value behind its length.
std::string alpnWire() {
  std::string wire(1, static_cast<char>(kWindowProtocol.size()));
  wire += kWindowProtocol;
  return wire;
}

// Selects our value when the client offered it and selects nothing
// otherwise: the handshake goes on without ALPN.
int selectWindow(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
                 void*) {
  for (unsigned int at = 0; at < inLen;) {
    const unsigned int len = in[at];
    if (len == 0 || at + 1 + len > inLen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + at + 1), len) == kWindowProtocol) {
      *out = in + at + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

error_code peerFault() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

void putHead(std::uint8_t* at, std::uint8_t type, std::size_t value) {
  at[0] = type;
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The largest value a head carries.
constexpr std::size_t kMaxValue = (std::size_t{1} << 24) - 1;
static_assert(TlsConn::kMaxWrite <= kMaxValue && WindowConn::kMostWindow <= kMaxValue);

}  // namespace

Status offerWindow(asio::ssl::context& client) {
  const std::string wire = alpnWire();
  // Unlike most of OpenSSL, 0 means success here.
  if (SSL_CTX_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size())) != 0) {
    return fail(opensslErrorText("offer windowed streams"));
  }
  return {};
}

Status acceptWindow(asio::ssl::context& server) {
  SSL_CTX_set_alpn_select_cb(server.native_handle(), selectWindow, nullptr);
  return {};
}

bool windowAgreed(SSL* ssl) {
  const unsigned char* selected = nullptr;
  unsigned int len = 0;
  if (ssl == nullptr) return false;
  SSL_get0_alpn_selected(ssl, &selected, &len);
  return selected != nullptr && std::string_view(reinterpret_cast<const char*>(selected), len) == kWindowProtocol;
}

std::size_t WindowBudget::grow(std::size_t want) {
  std::size_t held = held_.load();
  for (;;) {
    const std::size_t n = held >= total_ ? 0 : std::min(want, total_ - held);
    if (n == 0 || held_.compare_exchange_weak(held, held + n)) return n;
  }
}

std::array<std::uint8_t, WindowConn::kHeadSize> WindowConn::head(std::uint8_t type, std::size_t value) {
  std::array<std::uint8_t, kHeadSize> h{};
  putHead(h.data(), type, value);
  return h;
}

// Everything of one stream; lives on the executor. The carrier read that is
// always pending holds it.
class WindowConn::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::shared_ptr<TlsConn> carrier, std::shared_ptr<WindowBudget> budget)
      : inner_(std::move(carrier)), budget_(std::move(budget)) {
    if (budget_) budget_->hold(window_);
  }
  ~Engine() {
    if (budget_) budget_->release(window_);
  }

  executor_type executor() { return inner_->get_executor(); }
  std::size_t buffered() const { return queued_; }
  std::size_t credit() const { return credit_; }
  std::size_t window() const { return window_; }
  bool readReady() { return queued_ > 0 || inner_->readReady(); }
  bool incomingPending() {
    return queued_ > 0 || readError_ || frameLeft_ > 0 || headGot_ > 0 || inner_->incomingPending();
  }

  void start() { pump(); }

  void read(asio::mutable_buffer b, IoHandler h) {
    if (queued_ > 0) {
      const std::size_t n = takeQueued(b);
      post(std::move(h), error_code(), n);
      consumed(n);
      return;
    }
    if (readError_) {
      post(std::move(h), readError_, 0);
      return;
    }
    readBuf_ = b;
    reader_.swap(h);  // Boost 1.81's move assignment of a handler recurses without end
    // A frame's payload may be on its way into the queue; its completion
    // serves this read.
  }

  void write(asio::const_buffer b, IoHandler h) {
    if (writeError_) {
      post(std::move(h), writeError_, 0);
      return;
    }
    if (!enoughCredit(b.size())) {
      // Waits for the peer's grant.
      parkedBuf_ = b;
      parked_.swap(h);
      return;
    }
    send(b, std::move(h));
  }

  // Every frame is a relay message of its own, and messages cost far more
  // than their bytes: a sender with only a sliver of credit waits for a
  // grant rather than send a small frame. It always comes: once the peer
  // has taken what is in flight, it holds more than its grant threshold.
  bool enoughCredit(std::size_t want) const {
    return credit_ > 0 && credit_ >= std::min(want, kSliver);
  }

  void close() {
    end(asio::error::operation_aborted);
    inner_->close();
  }

 private:
  enum class Target { head, app, queue };

  struct Chunk {
    PoolBlock block;
    std::size_t pos = 0, end = 0;
  };

  void post(IoHandler h, error_code ec, std::size_t n) {
    asio::post(executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  // Starts the next carrier read: a frame's head, a payload straight into a
  // waiting local read, or a payload into the queue.
  void pump() {
    if (readError_) return;
    asio::mutable_buffer into;
    if (frameLeft_ == 0) {
      target_ = Target::head;
      into = asio::buffer(head_ + headGot_, kHeadSize - headGot_);
    } else if (reader_ && queued_ == 0) {
      target_ = Target::app;
      into = asio::buffer(readBuf_.data(), std::min(readBuf_.size(), frameLeft_));
    } else {
      target_ = Target::queue;
      if (queue_.empty() || queue_.back().end == kPoolBlockSize) queue_.push_back({PoolBlock(takePoolBlock())});
      Chunk& c = queue_.back();
      into = asio::buffer(c.block.get() + c.end, std::min(kPoolBlockSize - c.end, frameLeft_));
    }
    busy_ = true;
    inner_->async_read_some(into, [s = shared_from_this()](error_code ec, std::size_t n) { s->carried(ec, n); });
  }

  void carried(error_code ec, std::size_t n) {
    busy_ = false;
    if (readError_) {
      // Ended meanwhile (closed, or a fault): nothing more is handed on. A
      // local read whose buffer the carrier read used learns it only now.
      queue_.clear();
      queued_ = 0;
      if (reader_) post(std::exchange(reader_, nullptr), readError_, 0);
      return;
    }
    switch (target_) {
      case Target::head:
        headGot_ += n;
        if (headGot_ == kHeadSize) {
          headGot_ = 0;
          if (!takeHead()) return;
        }
        break;
      case Target::app:
        frameLeft_ -= n;
        if (n > 0) {
          post(std::exchange(reader_, nullptr), error_code(), n);
          consumed(n);
        }
        break;
      case Target::queue:
        frameLeft_ -= n;
        queue_.back().end += n;
        queued_ += n;
        if (reader_ && queued_ > 0) {
          const std::size_t k = takeQueued(readBuf_);
          post(std::exchange(reader_, nullptr), error_code(), k);
          consumed(k);
        }
        // An emptied stream keeps no block while it is quiet.
        if (queued_ == 0) queue_.clear();
        break;
    }
    if (ec) {
      // The carrier ended: the bytes received come first, then its end.
      readError_ = ec;
      if (reader_ && queued_ == 0) post(std::exchange(reader_, nullptr), ec, 0);
      if (parked_) post(std::exchange(parked_, nullptr), ec, 0);
      return;
    }
    pump();
  }

  // Acts on a complete head; false when it ended the stream.
  bool takeHead() {
    const std::uint8_t type = head_[0];
    const std::size_t value = (std::size_t{head_[1]} << 16) | (std::size_t{head_[2]} << 8) | head_[3];
    if (type == kData && value > 0 && value <= outstanding_) {
      outstanding_ -= value;
      frameLeft_ = value;
      return true;
    }
    if (type == kGrant && value > 0 && credit_ + value <= kMaxCredit) {
      credit_ += value;
      if (parked_ && enoughCredit(parkedBuf_.size())) send(parkedBuf_, std::exchange(parked_, nullptr));
      return true;
    }
    // More than was granted, or a frame of no known shape.
    end(peerFault());
    inner_->close();
    return false;
  }

  // Ends reads and writes with ec; bytes not read yet are dropped. A local
  // read waiting while a carrier read is pending learns it when that read
  // fails: until then the carrier (a relay socket's closing handshake) is
  // still at work, and what the carrier read fills must stay.
  void end(error_code ec) {
    if (!readError_) readError_ = ec;
    if (!writeError_) writeError_ = ec;
    queued_ = 0;
    if (!busy_) queue_.clear();
    if (reader_ && !busy_) post(std::exchange(reader_, nullptr), readError_, 0);
    if (parked_) post(std::exchange(parked_, nullptr), writeError_, 0);
  }

  void send(asio::const_buffer b, IoHandler h) {
    const std::size_t n = std::min({b.size(), credit_, TlsConn::kMaxWrite});
    credit_ -= n;
    const auto head = WindowConn::head(kData, n);
    inner_->writeWithHead(head, asio::buffer(b.data(), n),
                          [h = std::move(h)](error_code ec, std::size_t written) mutable { std::move(h)(ec, written); });
  }

  // Copies queued bytes out; a block read empty goes back unless the pending
  // carrier read fills it.
  std::size_t takeQueued(asio::mutable_buffer b) {
    std::size_t total = 0;
    auto* out = static_cast<std::uint8_t*>(b.data());
    while (total < b.size() && queued_ > 0) {
      Chunk& c = queue_.front();
      const std::size_t k = std::min(b.size() - total, c.end - c.pos);
      std::memcpy(out + total, c.block.get() + c.pos, k);
      c.pos += k;
      total += k;
      queued_ -= k;
      if (c.pos == c.end && (queue_.size() > 1 || !(busy_ && target_ == Target::queue))) queue_.pop_front();
    }
    return total;
  }

  // The local side took n bytes: grant them again once half a window has
  // gathered. Each grant is a relay message, and the sender's frames are as
  // large as its credit: fewer, larger grants cost the ends and the relay
  // far less per byte.
  void consumed(std::size_t n) {
    toGrant_ += n;
    keptUp_ += n;
    grant();
  }

  void grant() {
    if (granting_ || writeError_ || toGrant_ < std::max<std::size_t>(window_ / 2, 1)) return;
    // A whole window taken, each part as fast as it came: the window, not
    // the local side, sets this stream's pace. Bytes left waiting mean a
    // slow reader, and the count starts again.
    if (queued_ > 0) {
      keptUp_ = 0;
    } else if (keptUp_ >= window_) {
      growWindow();
    }
    const std::size_t v = std::min(toGrant_, kMaxValue);
    toGrant_ -= v;
    outstanding_ += v;
    putHead(grantHead_, kGrant, v);
    granting_ = true;
    asio::async_write(*inner_, asio::buffer(grantHead_), [s = shared_from_this()](error_code ec, std::size_t) {
      s->granting_ = false;
      if (!ec) s->grant();
    });
  }

  // Doubles the receive window, as far as kMostWindow and the session's
  // budget allow; the growth goes out with the grant under way.
  void growWindow() {
    if (!budget_ || window_ >= kMostWindow) return;
    const std::size_t more = budget_->grow(std::min(window_, kMostWindow - window_));
    window_ += more;
    toGrant_ += more;
    keptUp_ = 0;
  }

  // Both ends start from the same window, so a sliver of it is the same
  // for both.
  static constexpr std::size_t kSliver = kWindow / 4;

  std::shared_ptr<TlsConn> inner_;
  std::shared_ptr<WindowBudget> budget_;
  std::size_t window_ = kWindow;  // this end's receive window
  // Taken by the local side since the window last grew, or since a grant
  // last found bytes waiting for it.
  std::size_t keptUp_ = 0;

  // Receiving.
  bool busy_ = false;            // a carrier read is pending
  Target target_ = Target::head; // and where it puts the bytes
  std::uint8_t head_[kHeadSize];
  std::size_t headGot_ = 0;
  std::size_t frameLeft_ = 0;    // payload of the current data frame still on the carrier
  std::size_t outstanding_ = kWindow;  // what the peer may still send
  std::size_t toGrant_ = 0;      // taken by the local side, not granted again yet
  bool granting_ = false;
  std::uint8_t grantHead_[kHeadSize];
  std::deque<Chunk> queue_;      // received, not read by the local side
  std::size_t queued_ = 0;
  error_code readError_;
  asio::mutable_buffer readBuf_;
  IoHandler reader_;             // the local side's read, waiting for bytes

  // Sending.
  std::size_t credit_ = kWindow;  // what this end may still send
  asio::const_buffer parkedBuf_;
  IoHandler parked_;             // a write waiting for credit
  error_code writeError_;
};

WindowConn::WindowConn(std::shared_ptr<TlsConn> carrier, std::shared_ptr<WindowBudget> budget)
    : engine_(std::make_shared<Engine>(std::move(carrier), std::move(budget))) {
  auto e = engine_;
  asio::dispatch(e->executor(), [e] { e->start(); });
}

WindowConn::~WindowConn() {
  // With nothing pending (the loop is gone, or the carrier ended) the engine
  // goes with this handle and its carrier with it.
  if (engine_.use_count() == 1) return;
  auto e = engine_;
  asio::dispatch(e->executor(), [e] { e->close(); });
}

Conn::executor_type WindowConn::get_executor() { return engine_->executor(); }
bool WindowConn::readReady() { return engine_->readReady(); }
bool WindowConn::incomingPending() { return engine_->incomingPending(); }
std::size_t WindowConn::buffered() const { return engine_->buffered(); }
std::size_t WindowConn::credit() const { return engine_->credit(); }
std::size_t WindowConn::window() const { return engine_->window(); }
void WindowConn::readSome(asio::mutable_buffer b, IoHandler h) { engine_->read(b, std::move(h)); }
void WindowConn::writeSome(asio::const_buffer b, IoHandler h) { engine_->write(b, std::move(h)); }
void WindowConn::closeHere() { engine_->close(); }

}  // namespace veloway::tunnel
