// Whether the machine has a camera, and its name, for the status view.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veloway::device {

struct CameraInfo {
  bool Available = false;
  std::string Name;  // display name; may be empty
};

Json toJson(const CameraInfo& c);

// Never fails: any problem reports no camera. Each platform has its own file.
CameraInfo DetectCamera();

// The camera named in the text that `system_profiler SPCameraDataType`
// prints on macOS.
CameraInfo cameraFromSystemProfiler(std::string_view output);

// The first video capture device under a folder laid out like
// /sys/class/video4linux (entries videoN, each with a "name" file), in
// device-number order.
CameraInfo cameraFromVideoDevices(const std::filesystem::path& root);

}  // namespace veloway::device
