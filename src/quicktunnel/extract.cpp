#include "quicktunnel/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/child_process.hpp"

namespace veloway::quicktunnel {

namespace {

// Entries looked at before giving up: headers compress so well that a small
// archive could otherwise keep us walking for minutes.
constexpr int kMaxEntries = 10'000;
// Room for the headers and padding of the entries before the program.
constexpr la_int64_t kHeaderAllowance = 1024 * 1024;

Error ctxError(const Context& ctx) { return ctx.err().value_or(Error("extraction cancelled")); }

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct StreamSource {
  std::istream* in;
  const Context* ctx;
  std::array<char, 64 * 1024> buf;
};

la_ssize_t readSource(archive* a, void* userData, const void** out) {
  auto* src = static_cast<StreamSource*>(userData);
  // Every block of input passes here, so a deadline ends even a long walk
  // through entries that are only skipped.
  if (src->ctx->done()) {
    archive_set_error(a, ETIMEDOUT, "%s", ctxError(*src->ctx).message().c_str());
    return -1;
  }
  src->in->read(src->buf.data(), static_cast<std::streamsize>(src->buf.size()));
  const std::streamsize n = src->in->gcount();
  if (n == 0 && src->in->bad()) {
    archive_set_error(a, EIO, "read error");
    return -1;
  }
  *out = src->buf.data();
  return n;
}

Error archiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "damaged archive");
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Error tooLarge(std::size_t cap) {
  return Error("cloudflared in archive is larger than " + std::to_string(cap) + " bytes");
}

// The program's bytes into a new file at destPath.
Status writeEntry(archive* a, const std::string& destPath, std::size_t cap) {
  // Whatever is in the way (a leftover, a planted link) is removed, and the
  // file is made new: never written through a link or into someone's file.
  if (::unlink(destPath.c_str()) != 0 && errno != ENOENT) return fail(errnoError("remove " + destPath, errno));
  const int fd = ::open(destPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return fail(errnoError("open " + destPath, errno));
  Status st;
  std::size_t total = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      st = fail(archiveError(a));
      break;
    }
    total += static_cast<std::size_t>(n);
    if (total > cap) {
      st = fail(tooLarge(cap));
      break;
    }
    for (la_ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = fail(errnoError("write " + destPath, errno));
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  if (::close(fd) != 0 && st) st = fail(errnoError("close " + destPath, errno));
  if (!st) ::unlink(destPath.c_str());
  return st;
}

}  // namespace

Status extractTGZBinary(const Context& ctx, std::istream& r, const std::string& destPath) {
  return detail::extractTGZBinaryCapped(ctx, r, destPath, kMaxBinaryBytes);
}

namespace detail {

Status extractTGZBinaryCapped(const Context& ctx, std::istream& r, const std::string& destPath, std::size_t cap) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto src = std::make_unique<StreamSource>();
  src->in = &r;
  src->ctx = &ctx;
  if (archive_read_open(a.get(), src.get(), nullptr, readSource, nullptr) != ARCHIVE_OK) {
    return fail(archiveError(a.get()));
  }
  // libarchive also reads a bare tar; only the compressed form is accepted.
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return fail("gzip: invalid header");
  }
  for (int i = 0;; ++i) {
    if (i == kMaxEntries) return fail("too many entries in archive");
    if (ctx.done()) return fail(ctxError(ctx));
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (ctx.done()) return fail(ctxError(ctx));
    if (rc == ARCHIVE_EOF) return fail(errNotInArchive);
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
    // Skipping an entry of a compressed stream means inflating it: what
    // comes before the program is bounded like the program itself, so that
    // many entries each below the cap cannot cost minutes.
    if (archive_filter_bytes(a.get(), 0) > static_cast<la_int64_t>(cap) + kHeaderAllowance) {
      return fail("more than " + std::to_string(cap) + " bytes in archive before cloudflared");
    }
    // Skipping an entry decompresses it all, so none may be past the cap.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(cap)) {
      return fail(tooLarge(cap));
    }
    const char* name = archive_entry_pathname(entry);
    // A hard link is stored as a regular entry that points at another one.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr || name == nullptr ||
        baseName(name) != "cloudflared") {
      continue;
    }
    return writeEntry(a.get(), destPath, cap);
  }
}

}  // namespace detail

}  // namespace veloway::quicktunnel
