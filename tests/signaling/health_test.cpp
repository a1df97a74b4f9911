// The health check: which answers make an address a usable relay.
#include <gtest/gtest.h>

#include "scripted_relay.hpp"
#include "signaling/client.hpp"

namespace veloway::signaling {
namespace {

using testing::Act;
using testing::ScriptedRelay;
using testing::Step;

TEST(SignalingHealth, Verdicts) {
  struct Case {
    std::string name;
    Act act;
    int status;
    std::string body;
    std::string error;  // empty: accepted
    bool worker = false;
  };
  const std::string padding(5000, ' ');
  // Only the first 4096 bytes matter: a whole record followed by 5000 spaces passes, while one
  // whose padding pushes `status` past the limit is cut short and no longer parses. A missing
  // protocol reads as 0, the status text must match in case, and even a good record is refused
  // under 201. The endless bodies show that a verdict cannot wait for the end of the answer.
  std::vector<Case> cases = {
      {"in-app relay", Act::Answer, 200, R"({"activeRooms":3,"protocol":2,"status":"ok","time":"2026-12-16T07:00:00Z"})" "\n", ""},
      {"worker relay", Act::Answer, 200, R"({"status":"ok","protocol":2,"worker":true})", "", true},
      {"older protocol", Act::Answer, 200, R"({"status":"ok","protocol":1})",
       "relay speaks protocol 1, this app needs 2; redeploy it"},
      {"no protocol", Act::Answer, 200, R"({"status":"ok"})", "relay speaks protocol 0, this app needs 2; redeploy it"},
      {"status in other case", Act::Answer, 200, R"({"status":"OK","protocol":2})", "not a Tarnwick relay"},
      {"not JSON", Act::Answer, 200, "<!doctype html><p>hello</p>", "not a Tarnwick relay"},
      {"empty", Act::Answer, 200, "", "not a Tarnwick relay"},
      {"record beyond 4096 bytes", Act::Answer, 200,
       R"({"protocol":2,"pad":")" + std::string(5000, 'p') + R"(","status":"ok"})", "not a Tarnwick relay"},
      {"endless body", Act::EndlessBody, 200, "", "not a Tarnwick relay"},
      {"value within 4096 bytes, padding after", Act::Answer, 200, R"({"status":"ok","protocol":2})" + padding, ""},
      {"not found", Act::Answer, 404, "no such page", "signaling HTTP 404"},
      {"created", Act::Answer, 201, R"({"status":"ok","protocol":2})", "signaling HTTP 201"},
      {"endless error body", Act::EndlessBody, 503, "", "signaling HTTP 503"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedRelay relay({Step{tc.act, tc.status, tc.body}});
    // The health check ignores the configured address.
    auto client = NewClient("http://127.0.0.1:1", nullptr);
    // The added slash must not double up: the target checked below is "/health", not "//health".
    auto h = client->CheckHealth(Context(), relay.url() + "/");
    if (tc.error.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->Protocol, 2);
      EXPECT_EQ(h->Worker, tc.worker);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), tc.error);
    }
    auto seen = relay.requests();
    // One request per case, whatever the verdict, and it carries neither credentials nor a content
    // type.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/health");
    EXPECT_FALSE(seen[0].has("authorization"));
    EXPECT_FALSE(seen[0].has("content-type"));
  }
}

TEST(SignalingHealth, OlderProtocolKeepsTheRecord) {
  ScriptedRelay relay({Step{Act::Answer, 200, R"({"status":"ok","protocol":1,"worker":true})"}});
  auto client = NewClient("", nullptr);
  auto h = client->CheckHealth(Context(), relay.url());
  ASSERT_FALSE(h);
  // The error for an older protocol carries the record that was read, so a caller can still see
  // the version and whether it is a worker. It is also distinct from `errNotRelay`, which lets the
  // caller tell "needs an update" from "something else answers there".
  const Health* got = h.error().as<Health>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Protocol, 1);
  EXPECT_EQ(got->Status, "ok");
  EXPECT_TRUE(got->Worker);
  EXPECT_FALSE(h.error().is(errNotRelay));
}

TEST(SignalingHealth, NotRetriedAndStatusErrorsCarryStatus) {
  // A reset counts as transient in `isTransientNetErr`, yet the health check sends a single
  // request and reports the failure at once.
  ScriptedRelay relay({Step{Act::Reset}});
  auto client = NewClient("", nullptr);
  auto h = client->CheckHealth(Context(), relay.url());
  ASSERT_FALSE(h);
  EXPECT_EQ(relay.requests().size(), 1u);

  ScriptedRelay gone({Step{Act::Answer, 530, "origin unreachable"}});
  h = client->CheckHealth(Context(), gone.url());
  ASSERT_FALSE(h);
  // A refused status comes back as a typed error, so 530 can be told from other failures. The
  // relay's text "origin unreachable" is not kept: the body is empty, which is why the messages in
  // the table above end after the number.
  ASSERT_NE(h.error().as<HTTPError>(), nullptr);
  EXPECT_EQ(h.error().as<HTTPError>()->Status, 530);
  EXPECT_EQ(h.error().as<HTTPError>()->Body, "");
}

}  // namespace
}  // namespace veloway::signaling
