// Finding cloudflared on the machine, or downloading it once into the cache
// folder ("bin/cloudflared") from the project's latest release.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veloway::quicktunnel {

struct DownloadOptions {
  // The release asset for this platform. It must be https (plain http only
  // to a loopback address, for tests); redirects may lead to https only.
  std::string url;
};

// This platform's release asset of cloudflared's latest release.
std::string defaultDownloadURL();

// The path of the cloudflared to run: an installed one (locateExisting), or
// else a fresh download through the local proxy when one is given, written to
// "bin/cloudflared.tmp" in the cache folder (mode 0755) and renamed to
// "bin/cloudflared". A failed download leaves no partial file behind.
Result<std::string> EnsureBinary(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr);
Result<std::string> EnsureBinary(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr,
                                 const DownloadOptions& options);

}  // namespace veloway::quicktunnel
