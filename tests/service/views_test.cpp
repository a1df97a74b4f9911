// The JSON records the page reads (key order, omission rules, times), and
// the small helpers behind them: shortened errors, the effective relay mode
// and the default relay address.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "config/config.hpp"
#include "service/messages.hpp"
#include "service/relay_mode.hpp"
#include "service/service.hpp"
#include "service/text_helpers.hpp"
#include "service/views.hpp"

namespace veloway::service {
namespace {

// Empty texts and the unset `starting` and `limitBytesPerSecond` leave no key, while counters and
// the flags `peerOnline`, `relayOnline` and `chromeRunning` are written even at 0 or false. An
// unset check time is no exception either: `checkedAt` appears as year 1, so a reader must know
// that value as "not checked yet".
TEST(Views, SessionViewKeysInOrderAndEmptyOnesLeftOut) {
  SessionView v;
  v.Session.id = "room_abcd-efgh";
  v.Session.roomKey = "ABCD-EFGH";
  v.Session.role = room::Role::Operator;
  v.Session.state = room::State::PendingApproval;
  // The second argument is nanoseconds: 500000000 becomes ".5" with its trailing zeros dropped,
  // and the whole-second expiry 1800 s later (08:30:00Z) gets no fraction at all.
  v.Session.createdAt = Time::fromUnix(1800000000, 500000000);
  v.Session.expiresAt = Time::fromUnix(1800001800);
  v.Network.State = "IDLE";
  v.Network.ExpectedExitIP = "203.0.113.7";
  EXPECT_EQ(dumpJson(toJson(v)),
            R"({"id":"room_abcd-efgh","roomKey":"ABCD-EFGH","role":"OPERATOR","state":"PENDING_APPROVAL",)"
            R"("createdAt":"2027-01-15T08:00:00.5Z","expiresAt":"2027-01-15T08:30:00Z","peerOnline":false,)"
            R"("network":{"state":"IDLE","expectedExitIp":"203.0.113.7","relayOnline":false,"streams":0,)"
            R"("waiting":0,"checkedAt":"0001-01-01T00:00:00Z","bytesUp":0,"bytesDown":0,"rateUp":0,"rateDown":0},)"
            R"("chromeRunning":false})");
}

TEST(Views, SessionViewWithEveryField) {
  SessionView v;
  v.Session.syncError = "Signaling unavailable; retrying";
  v.Session.id = "room_k";
  v.Session.roomKey = "K";
  v.Session.exitIP = "1.2.3.4";
  v.Session.proxyAddress = "127.0.0.1:7890";
  v.Invite = "K-SECRET@relay.example";
  v.Relay = "relay.example";
  // Filled by position: state, message, warning, proxy address, expected exit, exit, direct
  // address, relay online, streams, check time. Each text differs, so two swapped fields would
  // show up in the JSON below. A new field put among these ten shifts the values after it; the
  // later fields are set by name.
  v.Network = NetworkView{"VERIFIED", "m", "w", "p", "e", "x", "d", true, 3, Time::fromUnix(0)};
  v.Network.Starting = true;
  v.Network.ProxyError = "pe";
  v.Network.Waiting = 2;
  v.Network.BytesUp = 10;
  v.Network.BytesDown = 20;
  v.Network.RateUp = 30;
  v.Network.RateDown = 40;
  v.Network.LimitBytesPerSecond = 65536;
  v.ChromeRunning = true;
  // The record is walked in its stored order, so the comparison covers the order of the keys as
  // well as their presence. `syncError` comes first although the other session fields follow it,
  // and role, state and times appear although they are not set here.
  const Json j = toJson(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"syncError", "id", "roomKey", "role", "state", "createdAt", "expiresAt",
                                            "peerOnline", "exitIp", "proxyAddress", "invite", "relay", "network",
                                            "chromeRunning"}));
  // Compared as text, because the nested record has its own order: `starting` and `proxyError`
  // stand between the check time and the byte counters, and the limit comes last.
  EXPECT_EQ(dumpJson(j["network"]),
            R"({"state":"VERIFIED","message":"m","warning":"w","proxyAddress":"p","expectedExitIp":"e",)"
            R"("exitIp":"x","directIp":"d","relayOnline":true,"streams":3,"waiting":2,)"
            R"("checkedAt":"1970-01-01T00:00:00Z","starting":true,"proxyError":"pe",)"
            R"("bytesUp":10,"bytesDown":20,"rateUp":30,"rateDown":40,"limitBytesPerSecond":65536})");
}

TEST(Views, EndInfoAndSteps) {
  // The two steps are opposites. The first is skipped without an error and shows `skipped` but no
  // `error`; the second is neither skipped nor successful and shows `error` but no `skipped`.
  // `success` is written in both.
  EndInfo e{"You ended the session.",
            {{"Stop sharing your proxy", true, true, ""}, {"Close the room on the server", false, false, "x"}},
            Time::fromUnix(0)};
  EXPECT_EQ(dumpJson(toJson(e)),
            R"({"reason":"You ended the session.","results":[{"step":"Stop sharing your proxy","success":true,)"
            R"("skipped":true},{"step":"Close the room on the server","success":false,"error":"x"}],)"
            R"("at":"1970-01-01T00:00:00Z"})");
  // No steps give an empty array, not null, so the page can loop over the result without a check.
  EXPECT_EQ(dumpJson(toJson(std::vector<StepResult>{})), "[]");
}

TEST(Views, RelayRecordsAndStatus) {
  EXPECT_EQ(dumpJson(toJson(RelayView{"quick", "", false})),
            R"({"mode":"quick","customWorkerUrl":"","publicAvailable":false})");
  // A default record still writes its four basic keys; only `error` depends on having a text, as
  // the next case shows with "boom".
  EXPECT_EQ(dumpJson(toJson(RelayHealth{})), R"({"ok":false,"url":"","worker":false,"latencyMs":0})");
  EXPECT_EQ(dumpJson(toJson(RelayHealth{false, "https://r.example", false, 12, "boom"})),
            R"({"ok":false,"url":"https://r.example","worker":false,"latencyMs":12,"error":"boom"})");
  EXPECT_EQ(dumpJson(toJson(quickHealth())), R"({"ok":true,"url":"trycloudflare.com","worker":true,"latencyMs":0})");
  SystemStatus st;
  // The camera part is built with the device module's own function, so this test pins where that
  // record sits and not what is in it. `serverUrl` is absent until it is set below.
  EXPECT_EQ(dumpJson(toJson(st)), R"({"publicIp":"","camera":)" + dumpJson(device::toJson(device::CameraInfo{})) +
                                      R"(,"chromeRunning":false})");
  st.ServerURL = "https://r.example";
  EXPECT_EQ(toJson(st)["serverUrl"], "https://r.example");
}

TEST(ShortErr, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 50 + 2 + 48 = 100 bytes, which is still left whole. The next text has 100 + 5 + 25 = 130 bytes
  // and is reduced to its last part, the 25 letters after the second ": ".
  const std::string hundred = std::string(50, 'a') + ": " + std::string(48, 'b');
  const std::string longWithColon = std::string(100, 'a') + ": x: " + std::string(25, 'c');
  const std::string twoHundred(200, 'z');
  const Case cases[] = {
      {hundred, hundred},                             // short enough: unchanged despite ": "
      {longWithColon, std::string(25, 'c')},          // after the last ": "
      {twoHundred, std::string(160, 'z')},            // cut
      {": " + std::string(130, 'q'), ": " + std::string(130, 'q')},  // ": " at the very start does not count
  };
  for (const Case& c : cases) EXPECT_EQ(shortErr(Error(c.in)), c.want) << c.in.size();
  // A cut never splits a character.
  std::string wide;
  // With the "x" in front the text has 201 bytes and each "é" starts at an odd offset. A plain cut
  // at 160 would keep offset 159, the first half of a character, so the cut steps back to 1 + 79 *
  // 2 = 159. Without the "x", 160 would fall between two characters and the test would show
  // nothing.
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";  // "é", two bytes each
  const std::string cut = shortErr(Error("x" + wide));
  EXPECT_LE(cut.size(), 160u);
  EXPECT_EQ(cut.size(), 159u);
}

TEST(RelayMode, EffectiveModeTable) {
  struct Case {
    std::string mode, worker, publicURL, want;
  };
  // A mode counts only if its address is there: custom needs the worker address, public the public
  // one. Custom without a worker falls back to public, then to quick. An unknown or empty mode
  // never picks the worker, even when one is set, and quick stays quick with both addresses
  // present.
  const Case cases[] = {
      {"quick", "https://w.example", "https://p.example", "quick"},
      {"custom", "https://w.example", "", "custom"},
      {"custom", "", "https://p.example", "public"},
      {"custom", "", "", "quick"},
      {"public", "https://w.example", "https://p.example", "public"},
      {"public", "", "", "quick"},
      {"other", "", "https://p.example", "public"},
      {"", "https://w.example", "", "quick"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effectiveRelayMode(config::Config{c.mode, c.worker}, c.publicURL), c.want)
        << c.mode << " / " << c.worker << " / " << c.publicURL;
  }
}

TEST(DefaultRelay, FromEnvironmentValue) {
  // Null is what `getenv` returns for a variable that is not set, so it must be accepted and give
  // the same result as an empty value.
  EXPECT_EQ(defaultRelayURL(nullptr), "");
  EXPECT_EQ(defaultRelayURL(""), "");
  EXPECT_EQ(defaultRelayURL("https://relay.example///"), "https://relay.example");
  EXPECT_EQ(defaultRelayURL("https://relay.example"), "https://relay.example");
}

TEST(TextHelpers, QuickTunnelRelayAndDisplay) {
  // The name must end in the domain with a dot before it. The three refusals are the bare domain,
  // the domain in the middle of a longer host name, and a name that merely ends in the same
  // letters.
  EXPECT_TRUE(isQuickTunnelRelay("https://abc-def.trycloudflare.com"));
  EXPECT_FALSE(isQuickTunnelRelay("https://trycloudflare.com"));
  EXPECT_FALSE(isQuickTunnelRelay("https://abc.trycloudflare.com.evil.example"));
  EXPECT_FALSE(isQuickTunnelRelay("https://abctrycloudflare.com"));
  EXPECT_EQ(relayForDisplay("https://r.example"), "r.example");
  // Only the scheme goes; the port stays, since two local relays may differ in nothing else.
  EXPECT_EQ(relayForDisplay("http://127.0.0.1:8080"), "127.0.0.1:8080");
  EXPECT_EQ(relayForDisplay("r.example"), "r.example");
  EXPECT_EQ(randID().size(), 32u);
  EXPECT_NE(randID(), randID());
  EXPECT_EQ(destroyQuickStep(), "Destroy temporary trycloudflare.com tunnel");
}

}  // namespace
}  // namespace veloway::service
