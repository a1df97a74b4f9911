// Starting cloudflared in front of the local relay and reading from its log
// the public address and the registration of a connection to the edge.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "quicktunnel/cloudflared_process.hpp"

namespace veloway::quicktunnel {

struct Launched {
  std::unique_ptr<CloudflaredProcess> process;  // running; its log is being drained
  std::string publicURL;
};

// Runs `bin tunnel --config /dev/null --no-autoupdate --protocol http2 --url
// localURL`, with this process's environment, or with a non-empty proxyAddr
// through that SOCKS5 proxy (proxy variables replaced, see proxiedEnv). Waits
// until the log has shown both the tunnel's address and a registered
// connection. When ctx ends first, or the log ends, the program is killed and
// the error carries the last log line.
Result<Launched> launchCloudflared(const Context& ctx, const std::string& bin, const std::string& localURL,
                                   const std::string& proxyAddr);

}  // namespace veloway::quicktunnel
