#include "device/camera.hpp"

namespace veloway::device {

namespace {

constexpr std::string_view kFallbackName = "FaceTime HD / Web Camera";

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

// The section heading "Camera:" and device headings that end in "Camera:"
// (the usual built-in camera) are skipped, so a built-in camera gets the
// general name and another device is reported under its own heading.
CameraInfo cameraFromSystemProfiler(std::string_view output) {
  if (output.find("Model ID:") == std::string_view::npos && output.find("Camera") == std::string_view::npos) {
    return {};
  }
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = trimmed(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.size() > 2 && line.ends_with(':') && line.find("Camera:") == std::string_view::npos) {
      return CameraInfo{true, std::string(line.substr(0, line.size() - 1))};
    }
  }
  return CameraInfo{true, std::string(kFallbackName)};
}

}  // namespace veloway::device
