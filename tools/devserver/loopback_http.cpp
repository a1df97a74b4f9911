#include "loopback_http.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

namespace veloway::devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;
// Bodies past this are refused whole; the API looks at the first 8 KiB.
constexpr size_t kBodyLimit = 256 * 1024;
// A request must arrive within this, and an idle connection is closed after it.
constexpr std::chrono::seconds kReadTimeout{30};
// Writing an answer to a client that does not read.
constexpr std::chrono::seconds kWriteTimeout{30};

}  // namespace

Result<ListenAddress> parseLoopbackListen(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address must be HOST:PORT");
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return fail("invalid port in listen address");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(std::string(host), aec);
  if (aec || !ip.is_loopback()) return fail("refusing to listen on " + std::string(text) + ": not a loopback address");
  return ListenAddress{ip.to_string(), static_cast<uint16_t>(port)};
}

std::string authorityOf(const ListenAddress& a) {
  bool v6 = a.host.find(':') != std::string::npos;
  return (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

bool requestAllowed(const ListenAddress& self, std::string_view host, std::string_view origin) {
  const std::string authority = authorityOf(self);
  if (host != authority) return false;
  return origin.empty() || origin == "http://" + authority;
}

struct LoopbackHTTP::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  ListenAddress addr;
  Handler handler;
  std::vector<std::thread> threads;
  bool closed = false;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      // Each connection on a strand of its own: its timer and its socket
      // never run at once on two threads.
      tcp::socket sock =
          co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(std::move(sock)), asio::detached);
    }
  }

  api::Response answer(const http::request<http::string_body>& req) {
    if (!requestAllowed(addr, req[http::field::host], req[http::field::origin])) {
      return api::textResponse(403, "403 forbidden");
    }
    std::string_view target = req.target();
    if (!target.starts_with('/')) return api::textResponse(400, "400 bad request");
    api::Request r;
    r.method = std::string(req.method_string());
    r.path = std::string(target.substr(0, target.find('?')));
    r.body = req.body();
    return handler(r);
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kReadTimeout);
      boost::system::error_code ec;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      api::Response resp;
      bool keepAlive = false;
      unsigned version = 11;
      bool head = false;
      if (ec == http::error::body_limit) {
        resp = api::textResponse(413, "413 request entity too large");
      } else if (ec == http::error::header_limit) {
        resp = api::textResponse(431, "431 request header fields too large");
      } else if (ec) {
        co_return;
      } else {
        const auto& req = parser.get();
        stream.expires_never();
        // The handler may block (a room creation takes a while); other
        // connections go on on the other threads.
        resp = answer(req);
        keepAlive = req.keep_alive();
        version = req.version();
        head = req.method() == http::verb::head;
      }
      http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
      for (const auto& [name, value] : resp.headers) res.set(name, value);
      res.keep_alive(keepAlive);
      if (head) {
        res.content_length(resp.body.size());
      } else {
        res.body() = std::move(resp.body);
        res.prepare_payload();
      }
      stream.expires_after(kWriteTimeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

LoopbackHTTP::LoopbackHTTP(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackHTTP::~LoopbackHTTP() { Close(); }

Result<std::unique_ptr<LoopbackHTTP>> LoopbackHTTP::Start(const ListenAddress& addr, Handler handler, int threads) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(addr.host, ec), addr.port);
  if (ec) return fail("listen: invalid address " + addr.host);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + authorityOf(addr) + ": " + ec.message());
  impl->addr = ListenAddress{addr.host, impl->acceptor.local_endpoint().port()};
  Impl* raw = impl.get();
  asio::co_spawn(impl->ioc, raw->acceptLoop(), asio::detached);
  for (int i = 0; i < std::max(threads, 2); ++i) impl->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<LoopbackHTTP>(new LoopbackHTTP(std::move(impl)));
}

const ListenAddress& LoopbackHTTP::address() const { return impl_->addr; }

void LoopbackHTTP::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

}  // namespace veloway::devserver
