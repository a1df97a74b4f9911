// Takes the cloudflared program out of a gzip-compressed tar archive, as its
// macOS releases are published.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "quicktunnel/limits.hpp"

namespace veloway::quicktunnel {

// Writes the first regular file whose base name is "cloudflared", at any
// depth, to destPath (whatever was there is removed first, never written
// through; the file is created new with mode 0755). Nothing else of the
// archive is written anywhere: entry names never become paths. Fails on
// input that is not gzip, a cut-off or damaged archive, an archive without
// the program ("cloudflared binary not found in archive"), an entry larger
// than 80 MiB, more than 80 MiB of other entries in front of the program
// (a compressed stream cannot be skipped without inflating it), and when
// ctx ends; on failure destPath is removed again if it was made.
Status extractTGZBinary(const Context& ctx, std::istream& r, const std::string& destPath);

namespace detail {

// The same with a chosen size cap (for the program and for what comes before
// it), so that tests need no 80 MiB archives.
Status extractTGZBinaryCapped(const Context& ctx, std::istream& r, const std::string& destPath, std::size_t cap);

}  // namespace detail

}  // namespace veloway::quicktunnel
