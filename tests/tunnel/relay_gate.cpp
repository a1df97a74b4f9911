#include "tunnel/relay_gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/conn.hpp"
#include "tunnel/loopback_acceptor.hpp"
#include "tunnel/pipe.hpp"

namespace veloway::tunnel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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
  auto client = std::make_shared<TcpConn>(std::move(s));
  auto relay = co_await dialTCP(Context().withTimeout(std::chrono::seconds(5)),
                                "127.0.0.1:" + std::to_string(relayPort_));
  if (relay) co_await Pipe(client, *relay);
  client->close();
  --open_;
}

}  // namespace veloway::tunnel::testing
