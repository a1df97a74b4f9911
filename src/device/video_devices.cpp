#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "device/camera.hpp"

namespace veloway::device {

namespace {

// N for an entry named "videoN"; radio, vbi and sub-device nodes are not
// cameras.
std::optional<unsigned> videoNumber(const std::string& entry) {
  constexpr std::string_view prefix = "video";
  if (!entry.starts_with(prefix) || entry.size() == prefix.size()) return std::nullopt;
  unsigned n = 0;
  const char* begin = entry.data() + prefix.size();
  const char* end = entry.data() + entry.size();
  const auto [ptr, ec] = std::from_chars(begin, end, n);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// The name file holds one short line; a little more than that is read.
std::string readName(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

CameraInfo cameraFromVideoDevices(const std::filesystem::path& root) {
  std::vector<std::pair<unsigned, std::filesystem::path>> devices;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = videoNumber(it->path().filename().string())) devices.emplace_back(*n, it->path());
  }
  if (devices.empty()) return {};
  // By device number, so that video2 comes before video10.
  const auto first = std::min_element(devices.begin(), devices.end());
  return CameraInfo{true, readName(first->second / "name")};
}

}  // namespace veloway::device
