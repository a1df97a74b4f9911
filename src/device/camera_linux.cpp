/*
 * Detects the camera on Linux from the video4linux entries in sysfs.
 */
#include "device/camera.hpp"

namespace veloway::device {

CameraInfo DetectCamera() { return cameraFromVideoDevices("/sys/class/video4linux"); }

}  // namespace veloway::device
