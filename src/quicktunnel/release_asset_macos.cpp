// macOS: the release publishes "cloudflared-darwin-amd64.tgz"; the program
// is taken out of it and must be a Mach-O program (run natively on Intel
// Macs, by Rosetta on Apple silicon).
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quicktunnel/extract.hpp"
#include "quicktunnel/release_asset.hpp"

namespace veloway::quicktunnel::detail {

namespace {

bool isMachOProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 4> magic{};
  if (!in.read(reinterpret_cast<char*>(magic.data()), magic.size())) return false;
  static constexpr std::array<unsigned char, 4> thin64 = {0xcf, 0xfa, 0xed, 0xfe};  // MH_MAGIC_64, little-endian
  static constexpr std::array<unsigned char, 4> fat = {0xca, 0xfe, 0xba, 0xbe};     // FAT_MAGIC, big-endian
  return magic == thin64 || magic == fat;
}

}  // namespace

std::string releaseAssetName() { return "cloudflared-darwin-amd64.tgz"; }

Status fetchProgram(const Context& ctx, const HttpClient& client, const std::string& url, const std::string& tmpPath) {
  std::string archive;
  auto sink = [&](std::string_view piece) {
    archive.append(piece);
    return true;
  };
  if (auto ok = downloadBody(ctx, client, url, sink); !ok) return ok;
  std::istringstream in(std::move(archive));
  if (auto ok = extractTGZBinary(ctx, in, tmpPath); !ok) return fail(ok.error().wrap("extract cloudflared"));
  if (!isMachOProgram(tmpPath)) return fail("extract cloudflared: not a program for this machine");
  return {};
}

}  // namespace veloway::quicktunnel::detail
