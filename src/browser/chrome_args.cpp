#include "browser/chrome_args.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "browser/chrome_errors.hpp"

namespace veloway::browser {

std::string proxyHostOf(std::string_view proxyAddr) {
  const auto colon = proxyAddr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(proxyAddr);
  return std::string(proxyAddr.substr(0, colon));
}

Result<std::string> startPageFor(std::string_view requested) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = requested.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::string(kDefaultStartURL);
  const std::string_view url = requested.substr(begin, requested.find_last_not_of(kSpace) - begin + 1);
  // A URI has no white space or control characters inside; the parser
  // refuses them along with everything else that is not one.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(errStartURLNotWeb);
  const std::string scheme = lowerASCII(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->host().empty()) {
    return fail(errStartURLNotWeb);
  }
  return std::string(url);
}

std::vector<std::string> Args(std::string_view profileDir, std::string_view proxyAddr,
                              std::string_view startURL) {
  std::string userDataDir = "--user-data-dir=";
  userDataDir.append(profileDir);
  std::string proxyServer = "--proxy-server=socks5://";
  proxyServer.append(proxyAddr);
  // Names must travel to the proxy unresolved; only the proxy itself is
  // looked up here.
  std::string resolverRules = "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE ";
  resolverRules.append(proxyHostOf(proxyAddr));
  return {
      std::move(userDataDir),
      std::move(proxyServer),
      std::move(resolverRules),
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--new-window",
      // Whatever follows is a page to open, never a switch.
      "--",
      std::string(startURL),
  };
}

}  // namespace veloway::browser
