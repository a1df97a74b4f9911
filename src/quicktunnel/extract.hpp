// Takes the cloudflared program out of a gzip-compressed tar archive, as its
// macOS releases are published.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/error.hpp"
#include "quicktunnel/limits.hpp"

namespace veloway::quicktunnel {

// Writes the first regular file whose base name is "cloudflared", at any
// depth, to destPath (created with mode 0755, truncated). Nothing else of
// the archive is written anywhere: entry names never become paths. Fails on
// input that is not gzip, a cut-off or damaged archive, an archive without
// the program ("cloudflared binary not found in archive"), and an entry
// larger than 80 MiB; on failure destPath is removed again if it was made.
Status extractTGZBinary(std::istream& r, const std::string& destPath);

namespace detail {

// The same with a chosen size cap, so that tests need no 80 MiB archives.
Status extractTGZBinaryCapped(std::istream& r, const std::string& destPath, std::size_t cap);

}  // namespace detail

}  // namespace veloway::quicktunnel
