#include "tunnel/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Each 16 KiB record adds a header, a content type and a tag; a write with a
// head adds one more small record.
static_assert(TlsConn::kMaxWrite + (TlsConn::kMaxWrite / (16 * 1024) + 2) * (5 + 1 + 16) + 16 + 512 <= kPoolBlockSize);

using Records = TlsConn::Records;

Records& recordsOf(BIO* bio) { return *static_cast<Records*>(BIO_get_data(bio)); }

int bioWrite(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  recordsOf(bio).out.append(reinterpret_cast<const std::uint8_t*>(data), len);
  *written = len;
  return 1;
}

// Hands OpenSSL what the carrier delivered; with nothing there it asks to be
// called again (the read operation then reads the carrier), and once the
// carrier has ended it reads as the end of input.
int bioRead(BIO* bio, char* data, std::size_t len, std::size_t* readBytes) {
  BIO_clear_retry_flags(bio);
  auto& r = recordsOf(bio);
  *readBytes = 0;
  if (r.inAvail() == 0) {
    if (!r.carrierEnded) BIO_set_retry_read(bio);
    return 0;
  }
  const std::size_t n = std::min(len, r.inAvail());
  std::memcpy(data, r.in.get() + r.inPos, n);
  r.inPos += n;
  *readBytes = n;
  return 1;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // writes are only collected here; the stream sends them
    case BIO_CTRL_PENDING:
      return static_cast<long>(recordsOf(bio).inAvail());
    case BIO_CTRL_EOF:
      return recordsOf(bio).carrierEnded && recordsOf(bio).inAvail() == 0 ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* carrierMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel carrier");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

template <class Handler, class... Args>
void postCall(const asio::any_io_executor& ex, Handler h, Args... args) {
  asio::post(ex, [h = std::move(h), args...]() mutable { std::move(h)(args...); });
}

}  // namespace

void TlsConn::OutBytes::append(const std::uint8_t* p, std::size_t n) {
  if (size_ + n > cap_) {
    if (cap_ == 0 && n <= kPoolBlockSize) {
      block_.reset(takePoolBlock());
      cap_ = kPoolBlockSize;
    } else {
      const std::size_t cap = std::max(2 * cap_, size_ + n);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), data(), size_);
      block_.reset();
      heap_ = std::move(bigger);
      cap_ = cap;
    }
  }
  std::memcpy((block_ ? block_.get() : heap_.get()) + size_, p, n);
  size_ += n;
}

TlsConn::TlsConn(std::shared_ptr<Conn> inner, std::shared_ptr<asio::ssl::context> settings)
    : inner_(std::move(inner)), settings_(std::move(settings)) {
  const BIO_METHOD* method = carrierMethod();
  ssl_ = method != nullptr ? SSL_new(settings_->native_handle()) : nullptr;
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, &rec_);
  SSL_set_bio(ssl_, bio, bio);  // one reference, now owned by ssl_
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

std::shared_ptr<TlsConn> TlsConn::self() { return std::static_pointer_cast<TlsConn>(shared_from_this()); }

bool TlsConn::readReady() {
  return ssl_ != nullptr && (SSL_pending(ssl_) > 0 || rec_.inAvail() > 0 || inner_->readReady());
}

bool TlsConn::incomingPending() {
  return ssl_ == nullptr || SSL_pending(ssl_) > 0 || rec_.inAvail() > 0 || rec_.carrierEnded || readError_ ||
         inner_->incomingPending();
}

error_code TlsConn::failure(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // the peer's close_notify
  if (kind == SSL_ERROR_SSL) {
    const unsigned long err = ERR_get_error();
    if (err != 0 && !(rec_.carrierEnded && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      return error_code(static_cast<int>(err), asio::error::get_ssl_category());
    }
  }
  // The carrier ended. Without the peer's close_notify the data may have
  // been cut short, as asio::ssl::stream reports it.
  if (rec_.carrierEnded && carrierError_ && carrierError_ != asio::error::eof) return carrierError_;
  return asio::ssl::error::stream_truncated;
}

struct TlsConn::HandshakeOp {
  std::shared_ptr<TlsConn> s;
  HandshakeHandler h;

  void operator()(error_code) { step(); }  // the carrier read is done; a failure shows in the handshake

  void step() {
    TlsConn& c = *s;
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl_);
    if (r == 1) {
      // Our last flight goes out on the next turn of the loop, so that what
      // the caller writes at once (the stream proof) joins it in one message.
      asio::post(c.get_executor(), [s = s] { s->flushInBackground(); });
      std::move(h)(error_code());
      return;
    }
    if (SSL_get_error(c.ssl_, r) == SSL_ERROR_WANT_READ) {
      c.flushInBackground();
      c.fillFromCarrier(std::move(*this));
      return;
    }
    std::move(h)(c.failure(r));
  }
};

void TlsConn::startHandshake(asio::ssl::stream_base::handshake_type type, HandshakeHandler h) {
  if (ssl_ == nullptr) {
    postCall(get_executor(), std::move(h), error_code(asio::error::no_memory));
    return;
  }
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  asio::post(get_executor(), [op = HandshakeOp{self(), std::move(h)}]() mutable { op.step(); });
}

// Decrypts into the caller's buffer as much as the received records hold,
// reading the carrier only when not even one byte can be had without it.
struct TlsConn::ReadOp {
  std::shared_ptr<TlsConn> s;
  asio::mutable_buffer b;
  IoHandler h;

  void operator()(error_code) { step(true); }  // after a carrier read, or once a backlog has left

  void step(bool inCompletion) {
    TlsConn& c = *s;
    std::size_t total = 0;
    error_code ec;
    ERR_clear_error();
    while (total < b.size()) {
      std::size_t got = 0;
      const int r = SSL_read_ex(c.ssl_, static_cast<char*>(b.data()) + total, b.size() - total, &got);
      if (r == 1) {
        total += got;
        continue;
      }
      if (SSL_get_error(c.ssl_, r) != SSL_ERROR_WANT_READ) ec = c.failure(r);
      break;
    }
    // Reading may have produced records of our own (a key update's answer).
    c.flushInBackground();
    if (!ec && c.outBacklog() > c.outLimit_) {
      ec = asio::error::no_buffer_space;
      c.readError_ = c.writeError_ = ec;
      c.inner_->close();
    }
    if (total == 0 && !ec) {
      // Take no more from a peer that does not read what it asked for:
      // carry on once the backlog has left.
      if (c.outBacklog() > c.outPause_ && !c.writeError_) {
        c.flush(std::move(*this));
        return;
      }
      c.fillFromCarrier(std::move(*this));
      return;
    }
    if (total > 0 && ec) {
      c.readError_ = ec;
      ec = error_code();
    }
    if (inCompletion) {
      std::move(h)(ec, total);
    } else {
      postCall(c.get_executor(), std::move(h), ec, total);
    }
  }
};

void TlsConn::readSome(asio::mutable_buffer b, IoHandler h) {
  if (ssl_ == nullptr || readError_) {
    postCall(get_executor(), std::move(h), readError_ ? readError_ : error_code(asio::error::no_memory),
             std::size_t{0});
    return;
  }
  ReadOp{self(), b, std::move(h)}.step(false);
}

// A carrier read waits with the small buffer (most streams are idle most of
// the time) and takes a pooled block while bytes are already there or a
// record is only partly in.
void TlsConn::fillFromCarrier(Done done) {
  Records& r = rec_;
  if (r.inPos == r.inEnd) r.inPos = r.inEnd = 0;
  const std::uint8_t* before = r.in.get();
  std::uint8_t* at = r.in.data(r.inAvail() > 0 || inner_->readReady());
  if (r.inAvail() > 0 && (at != before || (r.inPos > 0 && r.in.size() - r.inEnd < r.in.size() / 2))) {
    // Part of a record is left: to the front of the large buffer it moves to,
    // or of this one when little room is left behind it.
    std::memmove(at, before + r.inPos, r.inAvail());
    r.inEnd = r.inAvail();
    r.inPos = 0;
  }
  inner_->async_read_some(asio::buffer(r.in.get() + r.inEnd, r.in.size() - r.inEnd),
                          [s = self(), done = std::move(done)](error_code ec, std::size_t n) mutable {
                            s->rec_.inEnd += n;
                            if (ec) {
                              s->rec_.carrierEnded = true;
                              s->carrierError_ = ec;
                            }
                            std::move(done)(ec);
                          });
}

void TlsConn::writeSome(asio::const_buffer b, IoHandler h) { writeWithHead({}, b, std::move(h)); }

void TlsConn::writeWithHead(std::span<const std::uint8_t> head, asio::const_buffer body, IoHandler h) {
  if (ssl_ == nullptr || writeError_) {
    postCall(get_executor(), std::move(h), writeError_ ? writeError_ : error_code(asio::error::no_memory),
             std::size_t{0});
    return;
  }
  const std::size_t n = std::min(body.size(), kMaxWrite);
  ERR_clear_error();
  std::size_t headWritten = 0, written = 0;
  int r = head.empty() ? 1 : SSL_write_ex(ssl_, head.data(), head.size(), &headWritten);
  if (r == 1 && n > 0) r = SSL_write_ex(ssl_, body.data(), n, &written);
  if (r != 1) {
    postCall(get_executor(), std::move(h), failure(r), std::size_t{0});
    return;
  }
  flush([h = std::move(h), written](error_code ec) mutable { std::move(h)(ec, ec ? 0 : written); });
}

void TlsConn::flush(Done done) {
  if (writeError_ || (!sendBusy_ && rec_.out.empty())) {
    postCall(get_executor(), std::move(done), writeError_);
    return;
  }
  flushWaiters_.push_back(std::move(done));
  if (!sendBusy_) sendNext();
}

void TlsConn::flushInBackground() {
  if (!sendBusy_ && !writeError_ && !rec_.out.empty()) sendNext();
}

void TlsConn::sendNext() {
  sendBusy_ = true;
  std::swap(sending_, rec_.out);
  sendFrom(0);
}

// asio::async_write would hand the carrier at most 64 KiB per call, and each
// call becomes a message of its own; the carrier takes the whole rest here.
void TlsConn::sendFrom(std::size_t at) {
  inner_->async_write_some(asio::buffer(sending_.data() + at, sending_.size() - at),
                           [s = self(), at](error_code ec, std::size_t n) {
                             TlsConn& c = *s;
                             if (!ec && at + n < c.sending_.size()) {
                               c.sendFrom(at + n);
                               return;
                             }
                             c.sendBusy_ = false;
                             c.sending_.release();  // its block goes back to the pool
                             if (ec) {
                               c.writeError_ = ec;
                             } else if (!c.rec_.out.empty()) {
                               c.sendNext();
                               return;
                             }
                             auto waiters = std::move(c.flushWaiters_);
                             c.flushWaiters_.clear();
                             for (auto& w : waiters) std::move(w)(c.writeError_);
                           });
}

}  // namespace veloway::tunnel
