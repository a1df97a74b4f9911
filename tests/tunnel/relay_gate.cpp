#include "tunnel/relay_gate.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "tunnel/loopback_acceptor.hpp"

namespace veloway::tunnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Follows one direction of a relayed WebSocket connection, the HTTP upgrade
// and then frame after frame, to find where a close frame starts.
class CloseFinder {
 public:
  // Where in these next bytes of the direction a close frame starts; npos
  // when none does.
  std::size_t find(const uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      if (inUpgrade_) {
        lastFour_ = (lastFour_ << 8) | data[i++];
        inUpgrade_ = lastFour_ != 0x0d0a0d0a;  // "\r\n\r\n"
        continue;
      }
      if (payloadLeft_ > 0) {
        const auto skip = static_cast<std::size_t>(std::min<uint64_t>(payloadLeft_, n - i));
        payloadLeft_ -= skip;
        i += skip;
        continue;
      }
      if (header_.empty() && (data[i] & 0x0f) == kCloseOpcode) return i;
      header_.push_back(data[i++]);
      if (header_.size() < 2) continue;
      const unsigned short7 = header_[1] & 0x7f;
      const std::size_t lengthBytes = short7 == 126 ? 2 : short7 == 127 ? 8 : 0;
      const std::size_t maskBytes = (header_[1] & 0x80) != 0 ? 4 : 0;
      if (header_.size() < 2 + lengthBytes + maskBytes) continue;
      payloadLeft_ = lengthBytes == 0 ? short7 : 0;
      for (std::size_t k = 0; k < lengthBytes; ++k) payloadLeft_ = (payloadLeft_ << 8) | header_[2 + k];
      header_.clear();
    }
    return std::string::npos;
  }

 private:
  static constexpr uint8_t kCloseOpcode = 0x8;
  bool inUpgrade_ = true;
  uint32_t lastFour_ = 0;
  std::vector<uint8_t> header_;  // of the frame under way, while incomplete
  uint64_t payloadLeft_ = 0;
};

// One connection through the gate.
struct Link {
  Link(tcp::socket c, std::atomic<int>& openCount)
      : client(std::move(c)), relay(client.get_executor()), holdOver(client.get_executor()), open(openCount) {}

  // Counted as closed before either end can see that it is.
  void end() {
    if (ended) return;
    ended = true;
    --open;
    error_code ignored;
    client.close(ignored);
    relay.close(ignored);
    holdOver.cancel();
  }

  tcp::socket client;
  tcp::socket relay;
  asio::steady_timer holdOver;
  std::atomic<int>& open;
  bool held = false;
  bool ended = false;
};

// Copies one direction; the connection ends as soon as either end ends or
// fails. Holding closes (hold > 0), only up to the start of a close frame:
// from there on what either end sends is dropped, and the connection ends
// after `hold`.
asio::awaitable<void> forward(std::shared_ptr<Link> l, tcp::socket& from, tcp::socket& to,
                              std::chrono::milliseconds hold) {
  CloseFinder finder;
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    error_code ec;
    const std::size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (l->held) continue;
    const std::size_t pass = hold.count() > 0 ? std::min(n, finder.find(buf.data(), n)) : n;
    if (pass > 0) co_await asio::async_write(to, asio::buffer(buf.data(), pass), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (pass < n && !l->held) {
      l->held = true;
      l->holdOver.expires_after(hold);
      l->holdOver.async_wait([l](error_code e) {
        if (!e) l->end();
      });
    }
  }
  l->end();
}

}  // namespace

RelayGate::RelayGate(uint16_t relayPort) : relayPort_(relayPort), ln_(io_->executor()) {
  port_ = listenOnLoopback(ln_);
  asio::co_spawn(io_->executor(), acceptLoop(), asio::detached);
}

RelayGate::~RelayGate() {
  closeOnItsLoop(ln_);
  io_.reset();
}

asio::awaitable<void> RelayGate::acceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await ln_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ++accepted_;
    asio::co_spawn(ln_.get_executor(), serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> RelayGate::serve(tcp::socket s) {
  // A partner closes a socket before it dials the next one, but the close
  // and the new connection can reach the loop in the same turn: counted
  // once the handlers queued with it have run, the close is counted first.
  co_await asio::post(ln_.get_executor(), asio::use_awaitable);
  const int now = ++open_;
  const bool full = limit_ > 0 && now > limit_;
  if (!full && now > mostOpen_) mostOpen_ = now;
  error_code ec;
  if (refusing_ || full) {
    ++refused_;
    asio::streambuf request;
    co_await asio::async_read_until(s, request, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    const std::string answer =
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 17\r\nConnection: close\r\n\r\ntoo many streams\n";
    if (!ec) co_await asio::async_write(s, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    --open_;
    co_return;
  }
  auto l = std::make_shared<Link>(std::move(s), open_);
  co_await l->relay.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), relayPort_),
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    l->end();
    co_return;
  }
  const auto hold = std::chrono::milliseconds(hold_.load());
  asio::co_spawn(ln_.get_executor(), forward(l, l->relay, l->client, hold), asio::detached);
  co_await forward(l, l->client, l->relay, hold);
}

}  // namespace veloway::tunnel::testing
