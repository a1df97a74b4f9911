/*
 * Builds the JSON object that reports a camera's presence and name.
 */
#include "device/camera.hpp"

namespace veloway::device {

Json toJson(const CameraInfo& c) {
  Json j = Json::object();
  j["available"] = c.Available;
  putOmitEmpty(j, "name", c.Name);
  return j;
}

}  // namespace veloway::device
