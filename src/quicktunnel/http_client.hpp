// The HTTP clients of the quick tunnel: the download of cloudflared and the
// readiness probes of the public address, direct or through the local proxy.
#pragma once

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "network/http_get.hpp"

namespace veloway::quicktunnel {

// A client is the set of request options its requests share.
struct HttpClient {
  network::HttpGetOptions options;
};

// A client whose requests take at most `timeout` each, with 15 s for setting
// up the connection (TCP, proxy and TLS handshakes), key exchange X25519 then
// P-256, and HTTP/2 where the server offers it. When "socks5://" + proxyAddr
// is a URL, every request goes through that SOCKS5 proxy (which resolves the
// names); otherwise requests go out directly, whatever the environment's
// proxy variables say.
HttpClient httpClientViaProxy(const std::string& proxyAddr, std::chrono::milliseconds timeout);

// GET target: true when it answered 200. Reads at most 256 bytes of the body
// and ignores them; a request that got no answer is false.
bool probeHealth(const Context& ctx, const HttpClient& client, const std::string& target);

// Probes pubURL + "/health" directly and, with a proxy, through it, pausing
// 350 ms between rounds, until one answers 200 or 5 s have passed (or ctx
// ended). Gives up silently: the tunnel is usable either way.
void waitPublicReady(const Context& ctx, const std::string& pubURL, const std::string& proxyAddr);

namespace detail {

// The same with a chosen total wait.
void waitPublicReadyFor(const Context& ctx, const std::string& pubURL, const std::string& proxyAddr,
                        std::chrono::milliseconds total);

}  // namespace detail

}  // namespace veloway::quicktunnel
