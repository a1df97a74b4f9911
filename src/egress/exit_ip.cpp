/*
 * Sends a GET through the given SOCKS5 proxy to one IP echo endpoint after another until one
 * answers 200 with a bare address; when none does, the error of the last one tried is returned.
 */
#include "egress/socks5.hpp"
#include "network/http_get.hpp"
#include "network/ip_echo_urls.hpp"
#include "network/ip_text.hpp"

namespace veloway::egress {

std::vector<std::string> DefaultExitIPURLs() {
  return {network::IPEchoURLs.begin(), network::IPEchoURLs.end()};
}

Result<std::string> SOCKS5Probe::FetchExitIP(const Context& ctx, std::string_view address) const {
  // socks5h: the proxy resolves the endpoint's name, so the lookup happens
  // where the traffic leaves.
  const std::string proxy = "socks5h://" + std::string(address);
  if (auto ok = network::checkRequestURL(proxy); !ok) return fail(ok.error());

  network::HttpGetOptions opts;
  opts.proxy = proxy;
  opts.timeout = Timeout;
  opts.connectTimeout = Timeout;
  opts.reuseConnections = false;
  opts.http2 = false;

  const std::vector<std::string> urls = ExitIPURLs.empty() ? DefaultExitIPURLs() : ExitIPURLs;
  Error last = errNoExitEndpoint;
  for (const std::string& url : urls) {
    // A malformed endpoint ends the whole lookup, even when later ones are good, whereas a failed
    // request or an unusable answer only moves on to the next.
    if (auto ok = network::checkRequestURL(url); !ok) return fail(ok.error());
    auto answer = network::httpGet(ctx, url, opts);
    if (!answer) {
      last = answer.error();
      continue;
    }
    if (!answer->readError && answer->status == 200) {
      if (auto ip = network::addressFromText(answer->body)) return *ip;
    }
    last = Error("unexpected exit IP response from " + url);
  }
  return fail(last);
}

}  // namespace veloway::egress
