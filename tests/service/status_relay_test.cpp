// The status with its caches, the proxy probes, the default relay from the
// environment, and the relay choice: reporting, checking and saving it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "service/messages.hpp"
#include "service/relay_mode.hpp"
#include "host_fixture.hpp"

namespace veloway::service::testing {
namespace {

using Status_ = OnFakeRelay;

// The test clock makes the two lifetimes visible. Calls come at 0, 10, 61 and 301 seconds: the
// address is fetched again at 61, past its 60 seconds, and the camera is looked up again at 301,
// past its 300.
TEST_F(Status_, CachesThePublicAddressAMinuteAndTheCameraFiveMinutes) {
  std::atomic<int> detections{0};
  auto svc = make([&](Options& o) {
    o.DetectCamera = [&] {
      ++detections;
      return device::CameraInfo{true, "Test Cam"};
    };
    o.PublicURL = relay.url();
  });
  auto st = svc->GetSystemStatus();
  EXPECT_EQ(st.PublicIP, kHostOwnIP);
  EXPECT_TRUE(st.Camera.Available);
  EXPECT_EQ(st.Camera.Name, "Test Cam");
  EXPECT_FALSE(st.ChromeRunning);
  EXPECT_EQ(st.ServerURL, relay.url());
  clock.advance(10s);
  svc->GetSystemStatus();
  EXPECT_EQ(detections.load(), 1);
  EXPECT_EQ(internet.http.hits("/host-ip"), 1);
  // 10 + 51 = 61 seconds since the first call, one second past the address's lifetime but far
  // short of the camera's.
  clock.advance(51s);
  svc->GetSystemStatus();
  EXPECT_EQ(internet.http.hits("/host-ip"), 2);
  EXPECT_EQ(detections.load(), 1);
  // 61 + 240 = 301 seconds. The camera's age counts from its detection at 0, so the calls in
  // between have not extended it.
  clock.advance(240s);
  svc->GetSystemStatus();
  EXPECT_EQ(detections.load(), 2);
}

TEST_F(Status_, AnswersWithoutAPublicAddress) {
  auto svc = make([&](Options& o) {
    // Nothing is expected to listen on loopback port 1, so the lookup fails quickly and without
    // touching the network. The status must still come back.
    o.PublicIPURLs = {"http://127.0.0.1:1/ip"};
  });
  auto st = svc->GetSystemStatus();
  EXPECT_EQ(st.PublicIP, "");
  auto j = toJson(st);
  EXPECT_EQ(j["publicIp"], "");
  // The two missing values are shown differently: an unknown public address stays as an empty
  // string, while an absent default relay drops its key from the JSON.
  EXPECT_FALSE(j.contains("serverUrl"));
}

TEST_F(Status_, ProxyProbes) {
  // One port has the real proxy and the other, port 1, has none. The probe must report the first
  // and silently leave out the second.
  auto svc = make([&](Options& o) { o.ProbePorts = {proxy.port(), 1}; });
  auto found = svc->ProbeLocalProxies();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Address, "127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(found[0].ExitIP, kHostExit);
  auto one = svc->CheckProxyAddress(proxy.address());
  EXPECT_TRUE(one.Available);
  auto spaced = svc->CheckProxyAddress(" " + proxy.address());
  EXPECT_FALSE(spaced.Available);  // taken as given, not trimmed
}

// The constructor reads the environment, so each Service is built after the variable has been
// changed, from the same Options. The directory holds no settings, so the mode follows from the
// default relay: "public" with one, "quick" without.
TEST(DefaultRelayEnv, TrailingSlashesRemovedAndAvailability) {
  TempDir dir;
  Options o;
  o.ConfigDir = dir.str();
  o.DetectCamera = [] { return device::CameraInfo{}; };
  ::setenv("TARNWICK_SERVER_URL", "https://relay.example///", 1);
  {
    Service svc(o);
    EXPECT_EQ(svc.PublicURL, "https://relay.example");
    EXPECT_TRUE(svc.RelayConfig().PublicAvailable);
    EXPECT_EQ(svc.RelayConfig().Mode, "public");
    // The signaling client must use the trimmed address as well, since paths are appended to a
    // relay's base address.
    EXPECT_EQ(svc.Signaling->URL(), "https://relay.example");
  }
  ::unsetenv("TARNWICK_SERVER_URL");
  {
    Service svc(o);
    EXPECT_EQ(svc.PublicURL, "");
    EXPECT_EQ(svc.RelayConfig(), (RelayView{"quick", "", false}));
  }
}

using RelayChoice = OnFakeRelay;

TEST_F(RelayChoice, CheckingRelays) {
  auto real = startRelay();
  // The fixture's own directory has a custom relay saved in it. An empty one is needed to see the
  // choice made without settings.
  TempDir fresh;
  Options o = baseOptions(internet, fresh, clock, "/host-ip");
  o.PublicURL = relay.url();
  relay.on("health", Answer{200, R"({"status":"ok","protocol":2,"worker":true})"});
  auto svc = NewService(std::move(o));
  // No settings file: "public", and the build has a default relay.
  EXPECT_EQ(svc->RelayConfig(), (RelayView{"public", "", true}));

  // The trailing slash is accepted and removed, so the reported URL equals the relay's own.
  auto h = svc->CheckRelay(real->URL() + "/");
  EXPECT_TRUE(h.OK) << h.Error;
  EXPECT_EQ(h.URL, real->URL());
  EXPECT_FALSE(h.Worker);
  EXPECT_GE(h.LatencyMs, 0);

  // An address that fails the check gives a result with an empty URL and zero latency. The error
  // text is the only part that is filled in.
  auto bad = svc->CheckRelay("ftp://x");
  EXPECT_EQ(bad, (RelayHealth{false, "", false, 0, "the Worker URL must start with https://"}));

  // No address, or exactly the default one: the relay of the current choice.
  auto current = svc->CheckRelay("  ");
  EXPECT_TRUE(current.OK) << current.Error;
  EXPECT_EQ(current.URL, relay.url());
  EXPECT_TRUE(current.Worker);
  EXPECT_EQ(relay.count("health"), 1);

  auto r = svc->SetRelay("quick", "");
  EXPECT_FALSE(r.Err);
  // With "quick" chosen there is no standing relay to ask. The default address now gives the fixed
  // quick answer, and the health count stays at 1 because no request was sent.
  EXPECT_EQ(svc->CheckRelay(relay.url()), quickHealth());
  EXPECT_EQ(relay.count("health"), 1);
}

// The refusals come first, and each must return the starting view. The accepted changes follow,
// and each is compared with the settings file as well as with the view.
TEST_F(RelayChoice, SavingTheChoice) {
  auto real = startRelay();
  auto svc = make();  // saved: custom, the fake relay
  const RelayView start{"custom", relay.url(), false};
  EXPECT_EQ(svc->RelayConfig(), start);

  // Modes are matched exactly, so a capital letter is enough to be refused. No check has run at
  // that point, so the health is still the default one.
  auto unknown = svc->SetRelay("Quick", "");
  EXPECT_EQ(unknown.View, start);
  EXPECT_EQ(unknown.Health, RelayHealth{});
  ASSERT_TRUE(unknown.Err);
  EXPECT_EQ(unknown.Err->message(), "unknown relay mode");

  auto empty = svc->SetRelay("custom", "");
  EXPECT_EQ(empty.View, start);
  EXPECT_EQ(empty.Health, (RelayHealth{false, "", false, 0, "enter your Worker URL"}));
  ASSERT_TRUE(empty.Err);
  EXPECT_EQ(empty.Err->message(), "enter your Worker URL");

  // Answers, but not as a relay.
  relay.on("health", Answer{200, "<html>hello</html>"});
  auto notRelay = svc->SetRelay("custom", relay.url());
  EXPECT_EQ(notRelay.View, start);
  EXPECT_FALSE(notRelay.Health.OK);
  ASSERT_TRUE(notRelay.Err);
  // The user's message is the fixed prefix followed by the reason found by the check, so the two
  // cannot drift apart.
  EXPECT_EQ(notRelay.Err->message(), std::string(kWorkerOfflinePrefix) + notRelay.Health.Error);
  // A custom relay is saved only after it has answered properly, so the file still holds the old
  // choice.
  EXPECT_EQ(config::Load(dir.str()), (config::Config{"custom", relay.url()}));

  auto noDefault = svc->SetRelay("public", "");
  EXPECT_EQ(noDefault.View, start);
  EXPECT_EQ(noDefault.Health, (RelayHealth{false, "", false, 0, "no default relay in this build"}));
  ASSERT_TRUE(noDefault.Err);
  EXPECT_EQ(noDefault.Err->message(), "this build has no default relay");

  auto custom = svc->SetRelay("custom", real->URL());
  EXPECT_FALSE(custom.Err) << custom.Err->message();
  EXPECT_TRUE(custom.Health.OK);
  EXPECT_EQ(custom.View, (RelayView{"custom", real->URL(), false}));
  EXPECT_EQ(config::Load(dir.str()), (config::Config{"custom", real->URL()}));

  // The address given with "quick" is ignored, and the custom one saved earlier is kept, so the
  // user can switch back without typing it again.
  auto quick = svc->SetRelay("quick", "ignored");
  EXPECT_FALSE(quick.Err);
  EXPECT_EQ(quick.Health, quickHealth());
  EXPECT_EQ(quick.View, (RelayView{"quick", real->URL(), false}));
  EXPECT_EQ(config::Load(dir.str()), (config::Config{"quick", real->URL()}));
}

// Changes at once, in every interleaving the threads happen to take: each
// succeeds, and the choice in memory is the one in the file.
TEST_F(RelayChoice, ChangesAtOnceLeaveMemoryAndFileAlike) {
  auto real = startRelay();
  auto svc = make();
  for (int round = 0; round < 30; ++round) {
    // Each thread writes its own variable and both are joined before anything is read, so the test
    // itself adds no race.
    std::optional<Error> customErr, quickErr;
    std::thread custom([&] { customErr = svc->SetRelay("custom", real->URL()).Err; });
    std::thread quick([&] { quickErr = svc->SetRelay("quick", "").Err; });
    custom.join();
    quick.join();
    ASSERT_FALSE(customErr) << "round " << round << ": " << customErr->message();
    ASSERT_FALSE(quickErr) << "round " << round << ": " << quickErr->message();
    const config::Config saved = config::Load(dir.str());
    const RelayView view = svc->RelayConfig();
    // Either thread may finish last, so the test does not ask for a particular mode, only that the
    // view and the file agree. Memory saying "custom" while the file says "quick" would change the
    // user's choice at the next start.
    ASSERT_EQ(view.Mode, saved.relayMode) << "round " << round;
    ASSERT_EQ(view.CustomWorkerURL, saved.customWorkerURL) << "round " << round;
  }
}

// Unlike a custom address, the default relay is not the user's to correct. An outage is therefore
// reported in the health result without an error, and the choice is still saved.
TEST_F(RelayChoice, DefaultRelayDownIsSavedAnyway) {
  TempDir fresh;
  Options o = baseOptions(internet, fresh, clock, "/host-ip");
  o.PublicURL = "http://127.0.0.1:1";
  auto svc = NewService(std::move(o));
  auto r = svc->SetRelay("public", "");
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Health.OK);
  EXPECT_EQ(r.Health.URL, "http://127.0.0.1:1");
  EXPECT_FALSE(r.Health.Error.empty());
  EXPECT_EQ(r.View, (RelayView{"public", "", true}));
  EXPECT_EQ(config::Load(fresh.str()).relayMode, "public");
}

TEST_F(RelayChoice, SettingsThatCannotBeWrittenChangeNothing) {
  TempDir scratch;
  const std::string file = (scratch.path() / "plain-file").string();
  { std::ofstream(file) << "x"; }
  Options o = baseOptions(internet, scratch, clock, "/host-ip");
  // A directory cannot be made beneath a regular file, so saving must fail, whatever rights the
  // test runs with.
  o.ConfigDir = file + "/settings";
  auto svc = NewService(std::move(o));
  const RelayView before = svc->RelayConfig();
  auto r = svc->SetRelay("quick", "");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->message().starts_with("save settings: ")) << r.Err->message();
  // The file is the one that counts: if it cannot be written, the choice in memory must stay as it
  // was. The health still describes the mode that was asked for.
  EXPECT_EQ(r.View, before);
  EXPECT_EQ(r.Health, quickHealth());
  EXPECT_EQ(svc->RelayConfig(), before);
}

}  // namespace
}  // namespace veloway::service::testing
