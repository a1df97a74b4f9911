/*
 * Asks system_profiler for the camera on macOS; a failed run reports none.
 */
#include "device/camera.hpp"
#include "device/run_program.hpp"

namespace veloway::device {

CameraInfo DetectCamera() {
  auto out = runProgram({"system_profiler", "SPCameraDataType"});
  if (!out) return {};
  return cameraFromSystemProfiler(*out);
}

}  // namespace veloway::device
