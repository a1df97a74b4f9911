// One GET through libcurl that keeps only the first bytes of the body and
// separates "no HTTP answer at all" (a transport failure) from "an answer
// whose body could not be read to the end".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

typedef void CURLSH;

namespace veloway::network {

struct HttpGetOptions {
  // A proxy URL such as "socks5h://127.0.0.1:7890"; empty leaves libcurl's
  // default, which follows the environment's proxy variables.
  std::string proxy;
  // Bound for the whole request, and for the connection (TCP, proxy and TLS
  // handshakes) alone; zero means none. The context's deadline applies too.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  bool reuseConnections = false;
  bool http2 = false;
  // Connection cache shared between requests (owned by the caller), or null.
  CURLSH* share = nullptr;
  // Bytes of the body kept; the transfer stops once they have arrived.
  std::size_t bodyLimit = 128;
  // With an empty `proxy`: connect directly, ignoring the environment's
  // proxy variables.
  bool direct = false;
  // Schemes a redirect may lead to ("https" for downloads that are run).
  std::string redirectProtocols = "http,https";
  // When set, every piece of the body goes here instead of into
  // HttpAnswer::body (bodyLimit does not apply); returning false stops the
  // transfer, which is then reported as the answer's readError.
  std::function<bool(std::string_view)> onBody{};
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most bodyLimit bytes
  // Set when the answer began but its body could not be read.
  std::optional<Error> readError;
};

// Fails when the URL cannot make a request at all (not a URL, no scheme).
Status checkRequestURL(const std::string& url);

// Fails with the transport error when no HTTP answer arrived (refused,
// proxy failure, TLS failure, timeout, context ended). Checks the URL first.
Result<HttpAnswer> httpGet(const Context& ctx, const std::string& url, const HttpGetOptions& opts);

// Prepares libcurl once per process; safe from any thread.
void ensureCurlReady();

}  // namespace veloway::network
