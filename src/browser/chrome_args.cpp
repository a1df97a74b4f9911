#include "browser/chrome_args.hpp"

namespace veloway::browser {

std::string proxyHostOf(std::string_view proxyAddr) {
  const auto colon = proxyAddr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::string(proxyAddr);
  return std::string(proxyAddr.substr(0, colon));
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
      std::string(startURL),
  };
}

}  // namespace veloway::browser
