#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/accept_pacing.hpp"
#include "server/http_session.hpp"
#include "server/server_state.hpp"

namespace veloway::server {

using tcp = asio::ip::tcp;

namespace {

using accept_pacing::kAfterCut;
using accept_pacing::kCutPerRound;
using accept_pacing::outOfDescriptors;
constexpr auto kAcceptBackoffMin = accept_pacing::kBackoffMin;
constexpr auto kAcceptBackoffMax = accept_pacing::kBackoffMax;

}  // namespace

struct Server::Impl {
  Impl(const Options& o) : opts(o), hub(o.timing, o.now), state{hub, o.timing, {}} {}

  Options opts;
  Hub hub;
  ServerState state;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::string url;
  uint16_t port = 0;
  std::mutex closeMu;
  bool closed = false;

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(acceptor->get_executor());
    auto backoff = kAcceptBackoffMin;
    for (;;) {
      // One strand per connection when several threads run the I/O.
      Executor ex = opts.threads > 1 ? Executor(asio::make_strand(*ioc)) : Executor(ioc->get_executor());
      boost::system::error_code ec;
      // Accepting takes a descriptor before it looks for a client, so with
      // every descriptor in use it fails even when nobody is waiting; wait
      // for a client first, so that connections are cut for a client only.
      co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && !acceptor->is_open()) co_return;
      tcp::socket sock = co_await acceptor->async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor->is_open()) co_return;
        if (!outOfDescriptors(ec)) continue;  // e.g. a client that gave up while queued
        // Accepting again at once would fail the same way, as fast as the
        // loop can turn. Make room by cutting the connections that have
        // waited longest for a request of their client; with none to cut,
        // leave new ones in the listen queue for a while.
        const size_t cut = state.registry.cutWaiting(kCutPerRound);
        pause.expires_after(cut > 0 ? kAfterCut : backoff);
        if (cut == 0) backoff = std::min(backoff * 2, kAcceptBackoffMax);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      backoff = kAcceptBackoffMin;
      sock.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ex, serveConnection(state, std::move(sock)), asio::detached);
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  if (opts.threads < 1) opts.threads = 1;
  auto impl = std::make_unique<Impl>(opts);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts.host, ec);
  if (ec) return fail("listen: invalid address " + opts.host);
  tcp::endpoint ep(addr, opts.port);
  // The accept loop and Close both touch the acceptor: with several I/O
  // threads they would run at once unless the acceptor has a strand of its own.
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(*impl->ioc));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + opts.host + ":" + std::to_string(opts.port) + ": " + ec.message());
  impl->port = acc->local_endpoint().port();
  impl->url = addr.is_v6() ? "http://[" + addr.to_string() + "]:" + std::to_string(impl->port)
                           : "http://" + addr.to_string() + ":" + std::to_string(impl->port);
  impl->acceptor = std::move(acc);

  std::unique_ptr<Server> srv(new Server(std::move(impl)));
  Impl& im = *srv->impl_;
  im.hub.startSweeper();
  asio::co_spawn(im.acceptor->get_executor(), im.acceptLoop(), asio::detached);
  for (int i = 0; i < opts.threads; ++i) {
    im.threads.emplace_back([&im] { im.ioc->run(); });
  }
  return srv;
}

std::string Server::URL() const { return impl_->url; }
uint16_t Server::Port() const { return impl_->port; }
Hub& Server::hub() { return impl_->hub; }

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.closeMu);
    if (im.closed) return;
    im.state.registry.beginDrain();
    asio::post(im.acceptor->get_executor(), [&im] {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    });
  }
  im.state.registry.waitRequestsDone(grace);
}

void Server::Close() {
  if (!impl_) return;
  Impl& im = *impl_;
  std::lock_guard lock(im.closeMu);
  if (im.closed) return;
  im.closed = true;
  im.hub.Close();
  asio::post(im.acceptor->get_executor(), [&im] {
    boost::system::error_code ec;
    im.acceptor->close(ec);
  });
  im.state.registry.abortAll();
  // Every socket is cut, so handlers finish at once; the bound only guards
  // against a handler that would not.
  im.state.registry.waitDrained(std::chrono::seconds(2));
  im.ioc->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  im.hub.detachAll();
  im.acceptor.reset();
  im.ioc.reset();
}

}  // namespace veloway::server
