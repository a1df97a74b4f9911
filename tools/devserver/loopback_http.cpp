#include "loopback_http.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "api/request_threads.hpp"
#include "base/accept_pacing.hpp"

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
using accept_pacing::kAfterCut;
using accept_pacing::kCutPerRound;
using accept_pacing::outOfDescriptors;
constexpr auto kAcceptBackoffMin = accept_pacing::kBackoffMin;
constexpr auto kAcceptBackoffMax = accept_pacing::kBackoffMax;

// One client connection, shared with the list of those waiting for a request.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Guarded by the list's lock.
  bool listed = false;
  std::list<std::weak_ptr<Conn>>::iterator pos;
};

// The connections that wait for their client's next request, longest first:
// the ones to cut when descriptors run out.
class WaitingConns {
 public:
  void add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    c->pos = list_.insert(list_.end(), c);
    c->listed = true;
  }
  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    if (!c->listed) return;
    list_.erase(c->pos);
    c->listed = false;
  }
  // Closes up to n of those waiting longest; how many.
  size_t cutOldest(size_t n) {
    std::vector<std::shared_ptr<Conn>> cut;
    {
      std::lock_guard lock(mu_);
      while (cut.size() < n && !list_.empty()) {
        if (auto c = list_.front().lock()) {
          c->listed = false;
          cut.push_back(std::move(c));
        }
        list_.pop_front();
      }
    }
    for (auto& c : cut) {
      asio::post(c->stream.get_executor(), [c] {
        boost::system::error_code ignored;
        c->stream.socket().close(ignored);
      });
    }
    return cut.size();
  }

 private:
  std::mutex mu_;
  std::list<std::weak_ptr<Conn>> list_;
};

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
  WaitingConns waiting;
  api::RequestThreads workers;
  bool closed = false;

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(ioc);
    auto backoff = kAcceptBackoffMin;
    for (;;) {
      boost::system::error_code ec;
      // Accepting takes a descriptor before it looks for a client, so with
      // every descriptor in use it fails even when nobody is waiting; wait
      // for a client first, so that connections are cut for a client only.
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !acceptor.is_open()) co_return;
      // Each connection on a strand of its own: its timer and its socket
      // never run at once on two threads.
      tcp::socket sock =
          co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        if (!outOfDescriptors(ec)) continue;  // e.g. a client that gave up while queued
        // Accepting again at once would fail the same way, as fast as the
        // loop can turn. Make room by cutting the connections that have
        // waited longest for a request; with none to cut, leave new ones in
        // the listen queue for a while.
        const size_t cut = waiting.cutOldest(kCutPerRound);
        pause.expires_after(cut > 0 ? kAfterCut : backoff);
        if (cut == 0) backoff = std::min(backoff * 2, kAcceptBackoffMax);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      backoff = kAcceptBackoffMin;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, serve(std::make_shared<Conn>(std::move(sock))), asio::detached);
    }
  }

  // The handler's answer, computed on a request thread: a handler may block
  // for long (a room creation, a probe of a port that never answers), and
  // the I/O threads must stay free for the requests that arrive meanwhile.
  asio::awaitable<api::Response> handle(api::Request r, Conn& conn) {
    struct Pending {
      explicit Pending(const tcp::socket::executor_type& ex) : done(ex) {}
      api::Response resp;
      asio::steady_timer done;
    };
    auto pending = std::make_shared<Pending>(conn.stream.get_executor());
    pending->done.expires_at(asio::steady_timer::time_point::max());
    const bool slow = api::mayWaitLong(r);
    const bool started = workers.run(slow, [this, pending, r = std::move(r)] {
      pending->resp = handler(r);
      // On the connection's strand, where the wait below was begun.
      asio::post(pending->done.get_executor(), [pending] { pending->done.cancel(); });
    });
    if (!started) co_return api::textResponse(503, "503 too many requests");
    boost::system::error_code ec;
    co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(pending->resp);
  }

  asio::awaitable<api::Response> answer(const http::request<http::string_body>& req, Conn& conn) {
    if (!requestAllowed(addr, req[http::field::host], req[http::field::origin])) {
      co_return api::textResponse(403, "403 forbidden");
    }
    std::string_view target = req.target();
    if (!target.starts_with('/')) co_return api::textResponse(400, "400 bad request");
    api::Request r;
    r.method = std::string(req.method_string());
    r.path = std::string(target.substr(0, target.find('?')));
    r.body = req.body();
    co_return co_await handle(std::move(r), conn);
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      stream.expires_after(kReadTimeout);
      boost::system::error_code ec;
      // Waiting for the client: may be cut when descriptors run out.
      waiting.add(conn);
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      waiting.remove(conn);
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
        resp = co_await answer(req, *conn);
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
  // A handler still running uses what this object holds.
  impl_->workers.waitIdle(std::chrono::minutes(2));
}

}  // namespace veloway::devserver
