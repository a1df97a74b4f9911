// How this platform's release asset becomes the program file: a bare
// executable on Linux, a gzip-compressed tar archive on macOS. One file per
// platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "quicktunnel/http_client.hpp"

namespace veloway::quicktunnel::detail {

// The asset's file name in the release, e.g. "cloudflared-linux-amd64".
std::string releaseAssetName();

// Downloads url and writes the program to tmpPath, which does not exist
// beforehand. Checks that the result is a program for this machine. May leave
// tmpPath behind on failure; the caller removes it.
Status fetchProgram(const Context& ctx, const HttpClient& client, const std::string& url, const std::string& tmpPath);

// GET url, every piece of a 200 answer's body handed to sink, at most
// kMaxBinaryBytes in all. Errors come as "download cloudflared helper: ...".
Status downloadBody(const Context& ctx, const HttpClient& client, const std::string& url,
                    const std::function<bool(std::string_view)>& sink);

}  // namespace veloway::quicktunnel::detail
