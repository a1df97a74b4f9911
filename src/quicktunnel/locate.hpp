// Where an installed cloudflared is looked for, in order.
#pragma once

#include <string>
#include <vector>

namespace veloway::quicktunnel {

// Path of the cloudflared to run, or empty when there is none: next to this
// program's executable, in the cache folder's "bin", in the usual install
// folders, then on PATH.
std::string locateExisting(const std::string& cacheDir);

// The cache folder's copy: cacheDir + "/bin/cloudflared".
std::string cachedBinaryPath(const std::string& cacheDir);

namespace detail {

// What locateExisting looks through, so that tests can place the folders.
struct SearchPlaces {
  std::string exeDir;                    // empty when unknown
  std::string cacheDir;                  // empty when there is none
  std::vector<std::string> installDirs;  // fixed folders, in order
  std::string pathVar;                   // the value of PATH
};

SearchPlaces defaultSearchPlaces(const std::string& cacheDir);
std::string locateIn(const SearchPlaces& places);

// The first executable regular file named `name` in the folders of a PATH
// value. Empty and relative entries are skipped: a program is never taken
// from whatever the current folder happens to be.
std::string lookPath(const std::string& name, const std::string& pathVar);

// The folder holding this program's executable, or empty. One file per platform.
std::string executableDir();

}  // namespace detail

}  // namespace veloway::quicktunnel
