/*
 * Runs scripted WebSocket endpoints for the tests. The constructor binds a loopback port and
 * starts acceptLoop, which spawns one serve coroutine per client on the listener's executor. serve
 * reads the HTTP request, records what it saw, then stays silent, refuses, or upgrades and hands
 * the socket to the script's session. The recorded values are shared with the test through seen(),
 * under mu_; a session adds the close status through noteClose, usually by way of readUntilClosed.
 */
#include "tunnel/ws_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tunnel/loopback_acceptor.hpp"

namespace veloway::tunnel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

WsTestServer::WsTestServer(WsScript script) : script_(std::move(script)), ln_(io_->executor()) {
  port_ = listenOnLoopback(ln_);
  asio::co_spawn(io_->executor(), acceptLoop(), asio::detached);
}

WsTestServer::~WsTestServer() {
  closeOnItsLoop(ln_);
  io_.reset();
}

std::string WsTestServer::url(const std::string& pathAndQuery) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

WsTestServer::Seen WsTestServer::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void WsTestServer::noteClose(int code) {
  std::lock_guard lock(mu_);
  seen_.closeCode = code;
}

asio::awaitable<void> WsTestServer::acceptLoop() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await ln_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends the loop, including the one that closing the listener causes.
    if (ec) co_return;
    asio::co_spawn(ln_.get_executor(), serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> WsTestServer::serve(tcp::socket s) {
  beast::tcp_stream stream(std::move(s));
  // One deadline for everything before the upgrade. It is not renewed per read, so a client left
  // without an answer is cut after 20 seconds at the latest.
  stream.expires_after(std::chrono::seconds(20));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  {
    std::lock_guard lock(mu_);
    seen_.target = std::string(req.target());
    // Indexing a missing field gives an empty string, so presence is recorded separately from the
    // value.
    seen_.hasAuthorization = req.find(http::field::authorization) != req.end();
    seen_.authorization = std::string(req[http::field::authorization]);
    seen_.hasProtocol = req.find(http::field::sec_websocket_protocol) != req.end();
  }
  if (script_.neverAnswer) {
    // Until the client gives up and closes.
    char sink[512];
    while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  if (script_.refuseStatus != 0) {
    http::response<http::string_body> res{static_cast<http::status>(script_.refuseStatus), req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = script_.refuseBody + "\n";
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The deadline set above would otherwise still run and cut a long session.
  stream.expires_never();
  ServerWS ws(std::move(stream));
  // Zero lifts Beast's message size limit.
  ws.read_message_max(0);
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (script_.session) co_await script_.session(ws, std::string(req.target()));
}

asio::awaitable<void> readUntilClosed(ServerWS& ws, WsTestServer& server) {
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only a received close frame carries a status; after any other error closeCode keeps its
      // previous value, initially -1.
      if (ec == beast::websocket::error::closed) server.noteClose(ws.reason().code);
      co_return;
    }
    buf.consume(buf.size());
  }
}

}  // namespace veloway::tunnel::testing
