/*
 * Finds cloudflared by trying full paths in a fixed order and then PATH. Collecting the places is
 * separate from searching them, so locateIn depends on its argument and the file system, not on
 * the environment.
 */
#include "quicktunnel/locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/child_process.hpp"

namespace veloway::quicktunnel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProgram = "cloudflared";

// Exists (after following links) and is not a folder.
bool isNonDirectory(const std::string& path) {
  // With ec, a missing file, a dangling link or an unreadable folder gives false instead of an
  // exception, and the search goes on.
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

std::string cachedBinaryPath(const std::string& cacheDir) { return cacheDir + "/bin/" + std::string(kProgram); }

std::string locateExisting(const std::string& cacheDir) {
  return detail::locateIn(detail::defaultSearchPlaces(cacheDir));
}

namespace detail {

SearchPlaces defaultSearchPlaces(const std::string& cacheDir) {
  SearchPlaces p;
  p.exeDir = executableDir();
  p.cacheDir = cacheDir;
  p.installDirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  // getenv gives null when PATH is unset, which must not reach the string; pathVar then stays
  // empty.
  if (const char* path = std::getenv("PATH")) p.pathVar = path;
  return p;
}

std::string locateIn(const SearchPlaces& places) {
  std::vector<std::string> candidates;
  // An unknown folder is left out, because an empty exeDir would turn into "/cloudflared" at the
  // root.
  if (!places.exeDir.empty()) candidates.push_back(places.exeDir + "/" + std::string(kProgram));
  // EnsureBinary recognises the cached copy by comparing with cachedBinaryPath, so this candidate
  // must come from the same function.
  if (!places.cacheDir.empty()) candidates.push_back(cachedBinaryPath(places.cacheDir));
  for (const auto& dir : places.installDirs) candidates.push_back(dir + "/" + std::string(kProgram));
  for (const auto& c : candidates) {
    if (isNonDirectory(c)) return c;
  }
  return lookPath(std::string(kProgram), places.pathVar);
}

std::string lookPath(const std::string& name, const std::string& pathVar) {
  // The qualification matters: a plain lookPath here would find this very function and recurse
  // without end.
  return veloway::lookPath(name, pathVar);
}

}  // namespace detail

}  // namespace veloway::quicktunnel
