#include "tunnel/ws_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace veloway::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// How long a close waits for the peer's half of the closing handshake.
constexpr auto kCloseGrace = std::chrono::seconds(2);
}  // namespace

WsByteStream::WsByteStream(std::unique_ptr<WebSocket> ws)
    : ws_(std::move(ws)), deadline_(ws_->get_executor()), closeGrace_(ws_->get_executor()) {
  ws_->useForStream();
}

WsByteStream::~WsByteStream() { drop(); }

void WsByteStream::drop() {
  ws_->closeNow();
  held_.reset();
}

std::shared_ptr<WsByteStream> WsByteStream::self() {
  return std::static_pointer_cast<WsByteStream>(shared_from_this());
}

// Reads until some payload bytes arrive: empty binary messages are skipped,
// a text message or the peer's close reads as the end of the stream. A
// frame's header comes with only the first ~1.5 KiB of its payload, so the
// read goes on while the rest of the same message is already in the socket:
// the TLS layer above then gets a whole record from one read. An error after
// some bytes is kept for the next read.
struct WsByteStream::ReadOp {
  std::shared_ptr<WsByteStream> s;
  asio::mutable_buffer b;
  IoHandler h;
  std::size_t total = 0;

  void operator()(error_code ec, std::size_t n) {
    if (!ec && s->ws_->gotText()) {
      s->ended_ = true;
      ec = asio::error::eof;
    } else if (ec == boost::beast::websocket::error::closed) {
      ec = asio::error::eof;
    }
    if (ec) {
      if (total == 0) {
        std::move(h)(ec, 0);
        return;
      }
      s->readError_ = ec;
      std::move(h)(error_code(), total);
      return;
    }
    total += n;
    if (total < b.size() && (total == 0 || (!s->ws_->messageDone() && s->ws_->bytesReady()))) {
      auto& ws = *s->ws_;
      auto rest = b + total;
      ws.readSome(rest, IoHandler(std::move(*this)));
      return;
    }
    std::move(h)(error_code(), total);
  }
};

void WsByteStream::readSome(asio::mutable_buffer b, IoHandler h) {
  if (ended_ || readError_) {
    error_code ec = readError_ ? readError_ : error_code(asio::error::eof);
    asio::post(get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec, 0); });
    return;
  }
  ws_->readSome(b, IoHandler(ReadOp{self(), b, std::move(h)}));
}

bool WsByteStream::readReady() { return !ended_ && !readError_ && ws_->bytesReady(); }

bool WsByteStream::incomingPending() { return ended_ || readError_ || closing_ || ws_->socketReadable(); }

void WsByteStream::writeSome(asio::const_buffer b, IoHandler h) { ws_->writeBinary(b, std::move(h)); }

void WsByteStream::setDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  ++deadlineGen_;
  deadline_.cancel();
  if (!at || closing_) return;
  deadline_.expires_at(*at);
  deadline_.async_wait([s = self(), gen = deadlineGen_](error_code ec) {
    if (!ec && gen == s->deadlineGen_) s->drop();
  });
}

void WsByteStream::closeHere() {
  if (closing_) return;
  closing_ = true;
  ++deadlineGen_;
  deadline_.cancel();
  closeGrace_.expires_after(kCloseGrace);
  closeGrace_.async_wait([s = self()](error_code ec) {
    if (!ec) s->drop();
  });
  ws_->closeNormal([s = self()](error_code) {
    s->drop();
    s->closeGrace_.cancel();
  });
}

asio::awaitable<Result<std::shared_ptr<WsByteStream>>> dialStream(Context ctx, std::string address, std::string token) {
  auto ws = co_await dialWS(std::move(ctx), std::move(address), std::move(token));
  if (!ws) co_return fail(ws.error());
  co_return std::make_shared<WsByteStream>(std::move(*ws));
}

}  // namespace veloway::tunnel
