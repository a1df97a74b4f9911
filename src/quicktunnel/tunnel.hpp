// The temporary public relay: the relay server on a loopback port, published
// on the internet through a Cloudflare quick tunnel run by cloudflared.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "quicktunnel/download.hpp"
#include "quicktunnel/limits.hpp"
#include "quicktunnel/quick_domain.hpp"

namespace veloway::server {
class Server;
}  // namespace veloway::server

namespace veloway::quicktunnel {

class CloudflaredProcess;

struct Options {
  DownloadOptions download{defaultDownloadURL()};
  // Tests shorten these; the defaults are the tunnel's own values.
  std::chrono::milliseconds publicReadyWait = kPublicReadyWait;
  std::chrono::milliseconds killWait = kKillWait;
  std::chrono::milliseconds shutdownGrace = kShutdownGrace;
};

class Tunnel {
 public:
  ~Tunnel();  // closes
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Tears down once, from any thread; later and concurrent calls return
  // when it is done. Kills cloudflared (waiting at most 2 s for it), which
  // cuts every public connection, then shuts the relay's HTTP server down
  // gracefully within 1 s, closes its listener and finally the relay itself.
  // Always succeeds.
  Status Close();
  // "http://127.0.0.1:<port>": the relay as this application reaches it.
  const std::string& LocalURL() const { return localURL_; }
  // "https://<label>.trycloudflare.com": the relay as the partner reaches it.
  const std::string& PublicURL() const { return publicURL_; }

 private:
  friend Result<std::unique_ptr<Tunnel>> Start(const Context&, const std::string&, const std::string&,
                                               const Options&);
  Tunnel() = default;

  std::string localURL_;
  std::string publicURL_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<CloudflaredProcess> cmd_;
  Options opts_;
  std::once_flag closeOnce_;
};

// Finds or downloads cloudflared (EnsureBinary), starts the relay on
// 127.0.0.1 with a free port, and launches cloudflared in front of it: first
// as the environment has it (14 s), then, when that failed and a proxy is
// given, through the local proxy (16 s). Waits at most 5 s more for the
// public address to answer, and returns the tunnel either way. ctx bounds
// the whole start; a failed start leaves nothing running.
Result<std::unique_ptr<Tunnel>> Start(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr);
Result<std::unique_ptr<Tunnel>> Start(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr,
                                      const Options& options);

}  // namespace veloway::quicktunnel
