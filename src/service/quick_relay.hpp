// The seam to the temporary public relay: a relay server running inside the
// application, published through a Cloudflare quick tunnel. The session
// service starts one for a host in quick mode and closes it when the
// session ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "quicktunnel/quick_domain.hpp"

namespace veloway::service {

struct QuickRelay {
  virtual ~QuickRelay() = default;
  // Stops the tunnel and the relay server; waits for both.
  virtual Status Close() = 0;
  // "http://127.0.0.1:<port>": how this application reaches the relay.
  virtual std::string LocalURL() const = 0;
  // The public https address that goes into the invite.
  virtual std::string PublicURL() const = 0;
};

// Starts a temporary relay. cacheDir is the settings folder (where the
// tunnel program is kept); proxyAddr is the host's local proxy, which the
// starter may use to reach Cloudflare.
using QuickStarter = std::function<Result<std::unique_ptr<QuickRelay>>(
    const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr)>;

// The domain under which Cloudflare publishes quick tunnels.
using quicktunnel::kQuickTunnelDomain;

}  // namespace veloway::service
