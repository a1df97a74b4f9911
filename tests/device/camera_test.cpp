/*
 * Checks how a camera's presence and name are derived from two sources: the text of a system
 * profiler, given as strings, and a device folder built on disk for each test. Both parsers return
 * a CameraInfo, and the last test pins how that becomes JSON. The text cases come from one table.
 * The folder cases share a fixture that creates a fresh root before each test and deletes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/random.hpp"
#include "device/camera.hpp"

namespace veloway::device {
namespace {

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
struct ProfilerCase {
  std::string name;
  std::string output;
  CameraInfo want;
};

class SystemProfilerText : public ::testing::TestWithParam<ProfilerCase> {};

TEST_P(SystemProfilerText, NamesTheCamera) {
  const CameraInfo got = cameraFromSystemProfiler(GetParam().output);
  EXPECT_EQ(got.Available, GetParam().want.Available);
  EXPECT_EQ(got.Name, GetParam().want.Name);
}

// The table expects a general name for this text, not its heading, while kExternal below is
// expected under its own heading.
const char* kBuiltIn =
    "Camera:\n"
    "\n"
    "    FaceTime HD Camera:\n"
    "\n"
    "      Model ID: UVC Camera VendorID_1452 ProductID_34068\n"
    "      Unique ID: 0x8020000005ac8514\n"
    "\n";

const char* kExternal =
    "Camera:\n"
    "\n"
    "    USB Video Device:\n"
    "\n"
    "      Model ID: UVC Camera VendorID_7119 ProductID_2825\n"
    "      Unique ID: 0x14100001bcf0b09\n"
    "\n";

// CameraInsideAHeading shows the heading rule: "Studio Display Camera:" and "Camera: Hub:" both
// contain "Camera:" and are passed over, so "Capture Card:" gives the name. ModelIdAlone shows
// that a model line without a heading still counts as a camera.
INSTANTIATE_TEST_SUITE_P(
    Outputs, SystemProfilerText,
    ::testing::Values(
        ProfilerCase{"BuiltInGetsTheGeneralName", kBuiltIn, {true, "FaceTime HD / Web Camera"}},
        ProfilerCase{"ExternalByItsHeading", kExternal, {true, "USB Video Device"}},
        ProfilerCase{"Empty", "", {false, ""}},
        ProfilerCase{"NoMarkers", "Bluetooth:\n\n    Controller:\n", {false, ""}},
        ProfilerCase{"ModelIdAlone", "      Model ID: UVC Camera\n", {true, "FaceTime HD / Web Camera"}},
        ProfilerCase{"CarriageReturns", "Camera:\r\n\r\n    Logitech BRIO:\r\n      Model ID: x\r\n", {true, "Logitech BRIO"}},
        // Two bytes are too short to be a heading; three are enough.
        ProfilerCase{"ShortLines", "Camera:\n  x:\n  ab:\n", {true, "ab"}},
        ProfilerCase{"CameraInsideAHeading", "Camera:\n  Studio Display Camera:\n  Camera: Hub:\n  Capture Card:\n",
                     {true, "Capture Card"}},
        ProfilerCase{"LastLineWithoutNewline", "Camera:\n    Elgato Facecam:", {true, "Elgato Facecam"}}),
    [](const auto& info) { return info.param.name; });

// A folder laid out like /sys/class/video4linux, removed afterwards.
class VideoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's folders.
    root_ = std::filesystem::temp_directory_path() / ("veloway-v4l-" + randHex(6));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // With nullopt the entry has no name file at all, which differs from an empty one. The temporary
  // stream closes at the end of its statement, so the content is on disk on return.
  void device(const std::string& entry, std::optional<std::string> name) {
    std::filesystem::create_directories(root_ / entry);
    if (name) std::ofstream(root_ / entry / "name", std::ios::binary) << *name;
  }

  std::filesystem::path root_;
};

TEST_F(VideoDevices, NoFolderOrNoDevicesMeansNoCamera) {
  EXPECT_FALSE(cameraFromVideoDevices(root_ / "missing").Available);
  EXPECT_FALSE(cameraFromVideoDevices(root_).Available);
  device("radio0", "FM Radio");
  device("v4l-subdev0", "sensor");
  device("vbi0", "teletext");
  // This one shares the prefix "video" but has no number after it.
  device("videox", "not a device");
  EXPECT_FALSE(cameraFromVideoDevices(root_).Available);
}

TEST_F(VideoDevices, FirstDeviceByNumber) {
  // Sorted as text, "video10" would come before "video2"; expecting the name of video2 proves a
  // numeric comparison. That name's trailing newline must be gone too.
  device("video10", "Ten");
  device("video2", "Integrated Camera: Integrated C\n");
  device("video3", "Integrated Camera: Integrated I\n");
  const CameraInfo got = cameraFromVideoDevices(root_);
  EXPECT_TRUE(got.Available);
  EXPECT_EQ(got.Name, "Integrated Camera: Integrated C");
}

TEST_F(VideoDevices, DeviceWithoutNameIsStillACamera) {
  device("video0", std::nullopt);
  const CameraInfo got = cameraFromVideoDevices(root_);
  EXPECT_TRUE(got.Available);
  // Comparing the whole text also proves that no empty "name" key is written.
  EXPECT_EQ(dumpJson(toJson(got)), R"({"available":true})");
}

TEST(CameraJson, NameLeftOutWhenEmpty) {
  EXPECT_EQ(dumpJson(toJson(CameraInfo{})), R"({"available":false})");
  EXPECT_EQ(dumpJson(toJson(CameraInfo{true, "USB Video Device"})), R"({"available":true,"name":"USB Video Device"})");
}

}  // namespace
}  // namespace veloway::device
