#include "quicktunnel/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>

#include "base/child_process.hpp"
#include "base/trusted_place.hpp"
#include "config/relay_url.hpp"
#include "quicktunnel/limits.hpp"
#include "quicktunnel/locate.hpp"
#include "quicktunnel/release_asset.hpp"

namespace veloway::quicktunnel {

namespace {

// Every missing folder of path, each with mode 0700.
Status makeDirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(errnoError("mkdir " + part, errno));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError("mkdir " + path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(errnoError("mkdir " + path, ENOTDIR));
  return {};
}

// What is downloaded is run, so it comes over verified TLS; plain http only
// to this machine, where tests serve it.
Status checkDownloadURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail("invalid download address " + url);
  if (u->scheme() == "https") return {};
  if (u->scheme() == "http" && config::isLoopback(std::string(u->host_address()))) return {};
  return fail("download address must use https: " + url);
}

// The cache folder and its "bin", as far as they exist: a program in them is
// run as this user, so nobody else may own or write to them. Ours are
// tightened when others may write to them.
Status checkCacheFolders(const std::string& cacheDir) {
  for (const std::string& dir : {cacheDir, cacheDir + "/bin"}) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) break;
    if (auto ok = checkTrustedFolder(dir, "cache folder", true); !ok) return ok;
  }
  return {};
}

// What was found is run as this user: refuse one that someone else could
// have put there or could replace.
Result<std::string> trustedProgram(const std::string& found, const std::string& cacheDir) {
  if (!cacheDir.empty() && found == cachedBinaryPath(cacheDir)) {
    if (auto ok = checkCacheFolders(cacheDir); !ok) return fail(ok.error().wrap("refusing to run cloudflared"));
  }
  if (auto ok = checkTrustedProgram(found); !ok) return fail(ok.error().wrap("refusing to run cloudflared"));
  return found;
}

}  // namespace

std::string defaultDownloadURL() {
  return "https://github.com/cloudflare/cloudflared/releases/latest/download/" + detail::releaseAssetName();
}

Result<std::string> EnsureBinary(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr) {
  return EnsureBinary(ctx, cacheDir, proxyAddr, DownloadOptions{defaultDownloadURL()});
}

Result<std::string> EnsureBinary(const Context& ctx, const std::string& cacheDir, const std::string& proxyAddr,
                                 const DownloadOptions& options) {
  if (std::string found = locateExisting(cacheDir); !found.empty()) return trustedProgram(found, cacheDir);
  if (cacheDir.empty()) return fail(errNoCacheDir);

  const std::string destDir = cacheDir + "/bin";
  if (auto ok = makeDirs(destDir); !ok) return fail(ok.error());
  // What is written here is run next: only into folders nobody else controls.
  if (auto ok = checkCacheFolders(cacheDir); !ok) return fail(ok.error());
  const std::string dest = cachedBinaryPath(cacheDir);
  const std::string tmp = dest + ".tmp";
  ::unlink(tmp.c_str());

  if (auto ok = checkDownloadURL(options.url); !ok) return fail(ok.error());
  HttpClient client = httpClientViaProxy(proxyAddr, kDownloadTimeout);
  client.options.redirectProtocols = "https";
  if (auto ok = detail::fetchProgram(ctx, client, options.url, tmp); !ok) {
    ::unlink(tmp.c_str());
    return fail(ok.error());
  }
  if (::chmod(tmp.c_str(), 0755) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("chmod " + tmp, err));
  }
  if (std::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoError("rename " + tmp + " " + dest, err));
  }
  return dest;
}

namespace detail {

Status downloadBody(const Context& ctx, const HttpClient& client, const std::string& url,
                    const std::function<bool(std::string_view)>& sink) {
  if (auto ok = network::checkRequestURL(url); !ok) return fail(ok.error());
  std::size_t total = 0;
  bool tooLarge = false;
  bool sinkFailed = false;
  network::HttpGetOptions opts = client.options;
  opts.onBody = [&](std::string_view piece) {
    total += piece.size();
    if (total > kMaxBinaryBytes) {
      tooLarge = true;
      return false;
    }
    if (!sink(piece)) {
      sinkFailed = true;
      return false;
    }
    return true;
  };
  auto answer = network::httpGet(ctx, url, opts);
  if (!answer) return fail(answer.error().wrap("download cloudflared helper"));
  if (answer->status != 200) return fail("download cloudflared helper: HTTP " + std::to_string(answer->status));
  if (tooLarge) {
    return fail("download cloudflared helper: larger than " + std::to_string(kMaxBinaryBytes) + " bytes");
  }
  if (sinkFailed) return fail("download cloudflared helper: could not write the program");
  if (answer->readError) return fail(answer->readError->wrap("download cloudflared helper"));
  return {};
}

}  // namespace detail

}  // namespace veloway::quicktunnel
