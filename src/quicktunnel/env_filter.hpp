// The environment cloudflared runs with when it must reach Cloudflare through
// the host's local proxy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veloway::quicktunnel {

// env without the entries whose name (the text before the first '=') is
// exactly one of dropKeys; order kept, entries without '=' kept.
std::vector<std::string> filterEnv(const std::vector<std::string>& env, const std::vector<std::string>& dropKeys);

// env with every proxy variable replaced by three entries at its end that
// send cloudflared through the SOCKS5 proxy at proxyAddr ("host:port").
std::vector<std::string> proxiedEnv(const std::vector<std::string>& env, std::string_view proxyAddr);

// This process's environment as entries.
std::vector<std::string> currentEnv();

}  // namespace veloway::quicktunnel
