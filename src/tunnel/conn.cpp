#include "tunnel/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/asio_context.hpp"

namespace veloway::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Conn::close() {
  boost::asio::dispatch(get_executor(), [self = shared_from_this()] { self->closeHere(); });
}

// An empty buffer completes at once with nothing transferred, as it does on
// a socket; implementations only ever see non-empty buffers.
void Conn::startRead(boost::asio::mutable_buffer b, IoHandler h) {
  if (b.size() == 0) {
    boost::asio::post(get_executor(), [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code(), 0); });
    return;
  }
  readSome(b, std::move(h));
}

void Conn::startWrite(boost::asio::const_buffer b, IoHandler h) {
  if (b.size() == 0) {
    boost::asio::post(get_executor(), [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code(), 0); });
    return;
  }
  writeSome(b, std::move(h));
}

// Each read asks the kernel to acknowledge what arrives at once. A peer
// that leaves Nagle's algorithm on (microsocks, as a host's proxy, for one)
// holds back the tail of every answer until its earlier bytes are
// acknowledged, and Linux delays the ACK on a connection that goes back and
// forth, by up to 40 ms: a page's objects then arrived a round trip late.
// The setting does not stick (the kernel falls back to delayed ACKs), hence
// once per read.
void TcpConn::readSome(boost::asio::mutable_buffer b, IoHandler h) {
  const int on = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  socket_.async_read_some(b, bindHandler(socket_.get_executor(), std::move(h)));
}

void TcpConn::writeSome(boost::asio::const_buffer b, IoHandler h) { socket_.async_write_some(b, bindHandler(socket_.get_executor(), std::move(h))); }

bool socketReadable(int fd) {
  if (fd < 0) return true;
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

bool TcpConn::incomingPending() { return socketReadable(socket_.native_handle()); }

void TcpConn::closeHere() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<std::shared_ptr<TcpConn>>> dialTCP(Context ctx, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  const std::string what = "dial tcp " + address;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return fail(what + ": missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (perr != std::errc() || end != port.data() + port.size() || portNumber == 0) co_return fail(what + ": invalid port");

  tcp::socket socket(ex);
  tcp::resolver resolver(ex);
  ContextWatch watch(ctx, ex, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  if (auto e = ctx.err()) co_return fail(e->wrap(what));
  boost::system::error_code ec;
  boost::system::error_code notIP;
  auto ip = asio::ip::make_address(host, notIP);
  if (!notIP) {
    co_await socket.async_connect(tcp::endpoint(ip, portNumber), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !watch.fired()) {
      co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (watch.fired() || ctx.done()) co_return fail(ctx.err().value_or(errCanceled).wrap(what));
  if (ec) co_return fail(what + ": " + ec.message());
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::make_shared<TcpConn>(std::move(socket));
}

}  // namespace veloway::tunnel
