// One service on a relay whose answers the test writes, with microsocks as
// its proxy: for hosting and joining faults the real relay cannot produce.
#pragma once

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fake_relay.hpp"
#include "harness.hpp"
#include "quick_double.hpp"

namespace veloway::service::testing {

inline constexpr const char* kFakeKey = "ABCD-EFGH";

class OnFakeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.on("create", Answer{200, roomBody(kFakeKey, "WAITING", kHostToken)});
    relay.on("status", Answer{200, roomBody(kFakeKey, "WAITING")});
    relay.on("leave", Answer{200, "{}"});
    relay.on("approve", Answer{200, "{}"});
    relay.on("join", Answer{200, roomBody(kFakeKey, "PENDING_APPROVAL", kPartnerToken)});
  }

  // A service whose saved choice is the fake relay as a custom Worker.
  std::unique_ptr<Service> make(const std::function<void(Options&)>& tweak = {}) {
    saveRelayChoice(dir, "custom", relay.url());
    Options o = baseOptions(internet, dir, clock, "/host-ip");
    o.ChromePath = browser.path();
    if (tweak) tweak(o);
    return NewService(std::move(o));
  }

  // The requestId / joinId of every request seen on a route.
  std::vector<std::string> idsOf(const std::string& route, const std::string& key) const {
    std::vector<std::string> ids;
    for (const auto& r : relay.requests(route)) {
      auto j = parseJson(r.body);
      ids.push_back(j && j->contains(key) ? (*j)[key].get<std::string>() : "");
    }
    return ids;
  }

  Internet internet;
  TestClock clock;
  TempDir dir;
  FakeBrowser browser;
  Microsocks proxy;
  FakeRelay relay;
};

}  // namespace veloway::service::testing
