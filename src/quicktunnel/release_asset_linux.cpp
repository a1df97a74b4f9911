// Linux: the release publishes a bare executable per architecture; it is
// written straight to the temporary file and must be an ELF program for the
// same machine as this one.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/child_process.hpp"
#include "quicktunnel/release_asset.hpp"

namespace veloway::quicktunnel::detail {

namespace {

// The identifying part of an ELF header: class, byte order, type, machine.
struct ElfKind {
  unsigned char elfClass = 0;
  unsigned char byteOrder = 0;
  uint16_t type = 0;
  uint16_t machine = 0;
};

std::optional<ElfKind> readElfKind(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // e_type and e_machine follow e_ident at the same place in both classes.
  std::array<unsigned char, EI_NIDENT + 4> head{};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(head.size())) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  if (got != static_cast<ssize_t>(head.size()) || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfKind k;
  k.elfClass = head[EI_CLASS];
  k.byteOrder = head[EI_DATA];
  const bool little = k.byteOrder == ELFDATA2LSB;
  auto half = [&](size_t at) {
    return static_cast<uint16_t>(little ? head[at] | (head[at + 1] << 8) : (head[at] << 8) | head[at + 1]);
  };
  k.type = half(EI_NIDENT);
  k.machine = half(EI_NIDENT + 2);
  return k;
}

const std::optional<ElfKind>& selfKind() {
  static const std::optional<ElfKind> kind = readElfKind("/proc/self/exe");
  return kind;
}

}  // namespace

std::string releaseAssetName() {
  std::string arch = "amd64";
  if (const auto& self = selfKind()) {
    switch (self->machine) {
      case EM_AARCH64: arch = "arm64"; break;
      case EM_ARM: arch = "arm"; break;
      case EM_386: arch = "386"; break;
      default: break;
    }
  }
  return "cloudflared-linux-" + arch;
}

Status fetchProgram(const Context& ctx, const HttpClient& client, const std::string& url, const std::string& tmpPath) {
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return fail(errnoError("open " + tmpPath, errno));
  int writeErr = 0;
  auto sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeErr = errno;
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  };
  Status st = downloadBody(ctx, client, url, sink);
  if (::close(fd) != 0 && st) st = fail(errnoError("close " + tmpPath, errno));
  if (writeErr != 0) return fail(errnoError("write " + tmpPath, writeErr));
  if (!st) return st;

  // A body that is not a program for this machine (an error page served
  // with 200, a wrong asset) is never kept, let alone run.
  const auto got = readElfKind(tmpPath);
  const auto& self = selfKind();
  if (!got || !self || got->elfClass != self->elfClass || got->byteOrder != self->byteOrder ||
      got->machine != self->machine || (got->type != ET_EXEC && got->type != ET_DYN)) {
    return fail("download cloudflared helper: not a program for this machine");
  }
  return {};
}

}  // namespace veloway::quicktunnel::detail
