/*
 * Turns a proxy address and a time limit into request options, and polls a public address with
 * them until it is ready. The poll builds its clients once and asks them in turn under one shared
 * deadline, the direct one first. A success through either ends it.
 */
#include "quicktunnel/http_client.hpp"

#include <boost/url/parse.hpp>
#include <optional>

#include "quicktunnel/limits.hpp"

namespace veloway::quicktunnel {

HttpClient httpClientViaProxy(const std::string& proxyAddr, std::chrono::milliseconds timeout) {
  HttpClient c;
  c.options.timeout = timeout;
  c.options.connectTimeout = kTLSHandshakeTimeout;
  c.options.http2 = true;
  c.options.direct = true;
  c.options.bodyLimit = kProbeBodyLimit;
  if (!proxyAddr.empty() && boost::urls::parse_uri("socks5://" + proxyAddr)) {
    // socks5h: the proxy resolves host names, so no lookup leaks past it.
    c.options.proxy = "socks5h://" + proxyAddr;
  }
  return c;
}

bool probeHealth(const Context& ctx, const HttpClient& client, const std::string& target) {
  network::HttpGetOptions opts = client.options;
  // The client may carry a body callback or a larger limit set for a download; both are replaced
  // in this copy, and the caller's client keeps its own.
  opts.bodyLimit = kProbeBodyLimit;
  opts.onBody = nullptr;
  auto answer = network::httpGet(ctx, target, opts);
  return answer && answer->status == 200;
}

void waitPublicReady(const Context& ctx, const std::string& pubURL, const std::string& proxyAddr) {
  detail::waitPublicReadyFor(ctx, pubURL, proxyAddr, kPublicReadyWait);
}

namespace detail {

void waitPublicReadyFor(const Context& ctx, const std::string& pubURL, const std::string& proxyAddr,
                        std::chrono::milliseconds total) {
  // One deadline covers all rounds. With a total of 5 s, a first round in which both probes run
  // into their 2 s limit takes 4.35 s with the pause, which leaves about 0.65 s for the second.
  const Context probeCtx = ctx.withTimeout(total);
  const HttpClient direct = httpClientViaProxy("", kProbeTimeout);
  std::optional<HttpClient> proxied;
  if (!proxyAddr.empty()) proxied = httpClientViaProxy(proxyAddr, kProbeTimeout);
  std::string target = pubURL;
  while (!target.empty() && target.back() == '/') target.pop_back();
  // Trailing slashes are gone by now, so "host//" gives "host/health" and not "host///health".
  target += "/health";
  while (!probeCtx.done()) {
    if (probeHealth(probeCtx, direct, target)) return;
    if (proxied && probeHealth(probeCtx, *proxied, target)) return;
    if (!probeCtx.sleepFor(kProbePause)) return;
  }
}

}  // namespace detail

}  // namespace veloway::quicktunnel
