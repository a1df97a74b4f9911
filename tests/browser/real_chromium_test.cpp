// The start page against the machine's real Chromium: Chromium trims white
// space around every argument before it looks for switches, so these cases
// are only believable when a real one reads the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/chrome_session.hpp"
#include "egress/fake_socks5.hpp"
#include "test_support.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kStartHost = "start.veloway.test";

// Polls `done` until `limit` has passed: Chromium needs seconds to show a
// page on a loaded machine.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(RealChromium, StartPageNeverBecomesASwitch) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  ScratchDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  EnvOverride tmpdir("TMPDIR", tmp.string());
  // The program a renderer would run through if a switch got through.
  const fs::path marker = root.path() / "payload-ran";
  const fs::path payload = root.path() / "payload";
  writeExecutable(payload, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec \"$@\"\n");
  // Headless and without its sandbox (the tests may run as root); everything
  // the program passes follows unchanged.
  const fs::path wrapper = root.path() / "chromium";
  writeExecutable(wrapper, std::string("#!/bin/sh\nexec ") + kChromium +
                               " --no-sandbox --headless=new --disable-gpu \"$@\"\n");

  const std::string prefix = "--renderer-cmd-prefix=" + payload.string();
  const std::string page = std::string("http://") + kStartHost + "/";
  struct Case {
    const char* name;
    std::string url;
    const char* wantHost;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"switch after a space", " " + prefix, nullptr},
      {"switch after a tab", "\t" + prefix, nullptr},
      {"switch after a newline", "\n" + prefix, nullptr},
      {"switch without white space", prefix, nullptr},
      {"proxy switch after a space", " --proxy-server=direct://", nullptr},
      {"proxy switch after a newline", "\n--proxy-server=direct:// ", nullptr},
      {"page followed by a switch", page + " " + prefix, nullptr},
      {"local file", "file:///etc/passwd", nullptr},
      {"script", "javascript:alert(1)", nullptr},
      {"no host", "http:///x", nullptr},
      {"page in white space", "  \t" + page + "\n", kStartHost},
      {"page with a path and query", page + "a/b?q=--proxy-server%3Ddirect://", kStartHost},
      {"no page", "", "www.google.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tunnel's port: a SOCKS5 server that records every destination.
    testing::FakeSocks5 tunnel(testing::Socks5Script{});
    ChromeSession::Options o;
    o.locate = [&]() -> Result<std::string> { return wrapper.string(); };
    ChromeSession s(o);
    auto launched = s.Launch(c.url, tunnel.address());
    if (c.wantHost == nullptr) {
      EXPECT_FALSE(launched.has_value()) << "launched";
      if (!launched) {
        EXPECT_TRUE(launched.error().is(errStartURLNotWeb)) << launched.error().message();
      }
      EXPECT_TRUE(profileFolders(tmp).empty());
      // Had it started, give a renderer its chance to run the payload.
      if (launched) waitFor([&] { return fs::exists(marker); }, 20s);
    } else {
      ASSERT_TRUE(launched.has_value()) << launched.error().message();
      // The page is asked of the tunnel's port, by name: nothing went
      // around it and nothing was looked up here.
      EXPECT_TRUE(waitFor(
          [&] {
            for (const auto& t : tunnel.connects()) {
              if (t.addressType == 3 && t.host == c.wantHost) return true;
            }
            return false;
          },
          60s));
    }
    (void)s.Close();
    EXPECT_FALSE(fs::exists(marker)) << "the payload ran";
    fs::remove(marker);
  }
}

}  // namespace
}  // namespace veloway::browser
