#include "quicktunnel/tunnel.hpp"

#include "quicktunnel/cloudflared_process.hpp"
#include "quicktunnel/http_client.hpp"
#include "quicktunnel/launch.hpp"
#include "server/server.hpp"

namespace veloway::quicktunnel {

Tunnel::~Tunnel() { Close(); }

Status Tunnel::Close() {
  std::call_once(closeOnce_, [this] {
    if (cmd_) {
      cmd_->Kill();
      cmd_->WaitExited(opts_.killWait);
    }
    if (srv_) {
      // Stops accepting (the listener closes) and lets requests in progress
      // finish; the host's own WebSockets are not waited for.
      srv_->Shutdown(opts_.shutdownGrace);
      srv_->Close();  // the hub and its sweeper, and every socket left
    }
    cmd_.reset();  // the log reader and the exit waiter end
  });
  return {};
}

Result<std::unique_ptr<Tunnel>> Start(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr) {
  return Start(ctx, cacheDir, proxyAddr, Options{});
}

Result<std::unique_ptr<Tunnel>> Start(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr,
                                      const Options& options) {
  auto bin = EnsureBinary(ctx, cacheDir, proxyAddr, options.download);
  if (!bin) return fail(bin.error());

  server::Options so;
  so.host = "127.0.0.1";
  so.port = 0;
  // The relay bounds a whole request (headers included) by this limit.
  so.timing.requestTimeout = kHeaderTimeout;
  auto srv = server::Server::Start(so);
  if (!srv) return fail(srv.error().wrap("open local relay port"));

  std::unique_ptr<Tunnel> t(new Tunnel());
  t->opts_ = options;
  t->srv_ = std::move(*srv);
  t->localURL_ = t->srv_->URL();

  auto launched = launchCloudflared(ctx.withTimeout(kFirstLaunchWait), *bin, t->localURL_, "");
  if (!launched && !proxyAddr.empty() && !ctx.done()) {
    launched = launchCloudflared(ctx.withTimeout(kSecondLaunchWait), *bin, t->localURL_, proxyAddr);
  }
  if (!launched) {
    t->srv_->Close();
    return fail(launched.error());
  }
  t->cmd_ = std::move(launched->process);
  t->publicURL_ = std::move(launched->publicURL);

  detail::waitPublicReadyFor(ctx, t->publicURL_, proxyAddr, options.publicReadyWait);
  return t;
}

}  // namespace veloway::quicktunnel
