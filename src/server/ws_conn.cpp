#include "server/ws_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket.hpp>

#include "base/copy_buffer.hpp"

namespace veloway::server {

namespace {
constexpr size_t kLinkReadLimit = 32768;
}  // namespace

WsBase::WsBase(tcp::socket&& sock, Registry& reg, const Timing& timing)
    : ex_(sock.get_executor()), ws_(std::move(sock)), reg_(reg), timing_(timing) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = timing_.writeWait;  // opening and closing handshakes
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws_.set_option(opt);
}

WsBase::~WsBase() { reg_.remove(this); }

void WsBase::hardClose() {
  closed_ = true;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).close(ec);
}

void WsBase::abort() {
  asio::post(ex_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->hardClose();
  });
}

asio::awaitable<bool> WsBase::accept(const Request& req) {
  boost::system::error_code ec;
  co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    hardClose();
    co_return false;
  }
  co_return true;
}

// --- WsStream ---

std::shared_ptr<WsStream> WsStream::make(tcp::socket&& sock, Registry& reg, const Timing& timing) {
  std::shared_ptr<WsStream> s(new WsStream(std::move(sock), reg, timing));
  s->ws_.read_message_max(0);  // stream messages have no size limit
  s->ws_.auto_fragment(false);
  s->ws_.binary(true);
  reg.add(s);
  return s;
}

// A frame's header arrives in the WebSocket layer's small read-ahead buffer
// together with the first ~1.5 KiB of its payload, and one read hands back
// only that much. Reading on while more bytes are already in the socket, into
// the next message too, forwards whole frames, and several small ones in one
// write; bytes not yet sent are never waited for. Message boundaries mean
// nothing on a stream, and a text message ends it: its bytes are dropped and
// what came before it still goes out.
asio::awaitable<std::optional<size_t>> WsStream::read(asio::mutable_buffer b) {
  if (ended_) co_return std::nullopt;
  size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await ws_.async_read_some(b + total, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ws_.got_text()) {
      ended_ = true;
      if (total > 0) co_return total;  // the end is reported by the next read
      co_return std::nullopt;
    }
    total += n;
    if (total == b.size()) co_return total;
    boost::system::error_code aec;
    if (beast::get_lowest_layer(ws_).available(aec) == 0 || aec) co_return total;
  }
}

asio::awaitable<bool> WsStream::write(asio::const_buffer b) {
  if (closeStarted_ || closed_) co_return false;
  boost::system::error_code ec;
  co_await ws_.async_write(b, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void WsStream::close() {
  asio::post(ex_, [self = std::static_pointer_cast<WsStream>(shared_from_this())] { self->startClose(); });
}

void WsStream::startClose() {
  if (closeStarted_) return;
  closeStarted_ = true;
  if (closed_ || !ws_.is_open()) {
    hardClose();
    return;
  }
  auto self = std::static_pointer_cast<WsStream>(shared_from_this());
  closeGrace_.expires_after(timing_.closeGrace);
  closeGrace_.async_wait([w = std::weak_ptr<WsStream>(self)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) s->hardClose();
  });
  ws_.async_close(websocket::close_code::normal, [self](boost::system::error_code) {
    self->closeGrace_.cancel();
    self->hardClose();
  });
}

// --- WsLink ---

WsLink::WsLink(tcp::socket&& sock, Registry& reg, const Timing& timing)
    : WsBase(std::move(sock), reg, timing), waker_(Waker::make(ex_)), guard_(ex_), finishBy_(ex_) {}

std::shared_ptr<WsLink> WsLink::make(tcp::socket&& sock, Registry& reg, const Timing& timing) {
  std::shared_ptr<WsLink> l(new WsLink(std::move(sock), reg, timing));
  l->ws_.read_message_max(kLinkReadLimit);
  l->ws_.text(true);
  reg.add(l);
  return l;
}

void WsLink::wake() { waker_->notify(); }

void WsLink::finish() {
  asio::post(ex_, [self = std::static_pointer_cast<WsLink>(shared_from_this())] {
    if (self->finishing_) return;
    self->finishing_ = true;
    self->finishBy_.expires_after(self->timing_.writeWait);
    self->finishBy_.async_wait([w = std::weak_ptr<WsLink>(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->hardClose();
    });
    self->waker_->notify();
  });
}

void WsLink::armGuard(SteadyTime by) {
  guard_.expires_at(by);
  guard_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->abort();
  });
}

asio::awaitable<void> WsLink::reader(std::shared_ptr<Event> ended) {
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    buf.consume(buf.size());
  }
  ended->raise();
  waker_->notify();
}

asio::awaitable<void> WsLink::run(std::function<std::optional<std::string>()> next) {
  auto self = std::static_pointer_cast<WsLink>(shared_from_this());
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) gotPong_ = true;
  });
  auto readerEnded = std::make_shared<Event>(ex_);
  asio::co_spawn(ex_, reader(readerEnded), [self](std::exception_ptr) {});

  SteadyTime nextPing = SteadyClock::now() + timing_.pingPeriod;
  std::optional<SteadyTime> pongBy;
  while (!closed_ && !readerEnded->isSet()) {
    if (auto msg = next()) {
      armGuard(SteadyClock::now() + timing_.writeWait);
      boost::system::error_code ec;
      co_await ws_.async_write(asio::buffer(*msg), asio::redirect_error(asio::use_awaitable, ec));
      guard_.cancel();
      if (ec) break;
      continue;
    }
    if (finishing_) break;
    const SteadyTime now = SteadyClock::now();
    if (pongBy) {
      if (gotPong_) {
        pongBy.reset();
      } else if (now >= *pongBy) {
        break;
      }
    }
    if (now >= nextPing && !pongBy) {
      gotPong_ = false;
      pongBy = now + timing_.writeWait;
      nextPing = now + timing_.pingPeriod;
      armGuard(*pongBy);
      boost::system::error_code ec;
      co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      guard_.cancel();
      if (ec) break;
      continue;
    }
    co_await waker_->waitUntil(pongBy ? std::min(nextPing, *pongBy) : nextPing);
  }
  hardClose();
  guard_.cancel();
  finishBy_.cancel();
  co_await readerEnded->wait();
  ws_.control_callback();
}

// --- pipe ---

namespace {

asio::awaitable<void> copyStream(std::shared_ptr<StreamConn> src, std::shared_ptr<StreamConn> dst) {
  // A read reads on while bytes wait, so one that fills its buffer says the
  // stream is busy: the next read takes a large buffer, until one comes back
  // short. Telling it from the outcome costs no extra system call per read.
  CopyBuffer buf;
  bool busy = false;
  const Executor here = src->executor();
  for (;;) {
    std::uint8_t* at = buf.data(busy);
    auto n = co_await src->read(asio::buffer(at, buf.size()));
    if (!n) break;
    busy = *n == buf.size();
    if (*n == 0) continue;
    auto chunk = asio::buffer(at, *n);
    bool ok = false;
    if (dst->executor() == here) {
      ok = co_await dst->write(chunk);
    } else {
      ok = co_await asio::co_spawn(dst->executor(), dst->write(chunk), asio::use_awaitable);
    }
    if (!ok) break;
  }
}

}  // namespace

asio::awaitable<void> pipe(std::shared_ptr<StreamConn> a, std::shared_ptr<StreamConn> b) {
  struct State {
    explicit State(Executor ex) : both(std::move(ex)) {}
    std::atomic<int> finished{0};
    Event both;
  };
  const Executor ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(ex);
  auto finish = [st, a, b](std::exception_ptr) {
    if (st->finished.fetch_add(1) == 0) {
      a->close();
      b->close();
    } else {
      st->both.raise();
    }
  };
  asio::co_spawn(b->executor(), copyStream(b, a), finish);
  asio::co_spawn(a->executor(), copyStream(a, b), finish);
  co_await st->both.wait();
}

}  // namespace veloway::server
