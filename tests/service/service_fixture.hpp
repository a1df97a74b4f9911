// A host and a partner service on one loopback relay, the host's proxy
// being microsocks, and the steps that take them to a verified session.
#pragma once

#include <gtest/gtest.h>

#include "gate.hpp"
#include "harness.hpp"

namespace veloway::service::testing {

class TwoSides : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = startRelay();
    saveRelayChoice(hostDir, "custom", relay->URL());
  }

  // Puts a switchable forwarder between both services and the relay.
  void putGateInFront() {
    gate = std::make_unique<Gate>(relay->Port());
    saveRelayChoice(hostDir, "custom", gate->url());
  }
  std::string relayURL() const { return gate ? gate->url() : relay->URL(); }

  Options hostOptions(std::chrono::milliseconds interval) {
    Options o = baseOptions(internet, hostDir, clock, "/host-ip");
    o.SyncInterval = interval;
    return o;
  }
  Options partnerOptions(std::chrono::milliseconds interval) {
    Options o = baseOptions(internet, partnerDir, clock, "/partner-ip");
    o.ChromePath = browser.path();
    o.SyncInterval = interval;
    return o;
  }
  void makeServices(std::chrono::milliseconds hostInterval, std::chrono::milliseconds partnerInterval) {
    host = NewService(hostOptions(hostInterval));
    partner = NewService(partnerOptions(partnerInterval));
  }

  // "127.0.0.1:<port>": the relay as the page shows it.
  std::string relayHostPort() const { return relayURL().substr(std::string("http://").size()); }

  // Create, join and approve; the partner's exit is not waited for.
  void reachApproved() {
    auto created = host->CreateRoom(proxy.address());
    ASSERT_TRUE(created) << created.error().message();
    invite = created->Invite;
    ASSERT_TRUE(partner->JoinRoom(invite));
    ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 10s));
    auto approved = host->ApproveJoin();
    ASSERT_TRUE(approved) << approved.error().message();
    approvedView = *approved;
  }

  // Create, join, approve, and wait until the partner's exit is verified.
  void reachVerified(const std::string& proxyAddress = {}) {
    auto created = host->CreateRoom(proxyAddress.empty() ? proxy.address() : proxyAddress);
    ASSERT_TRUE(created) << created.error().message();
    invite = created->Invite;
    auto joined = partner->JoinRoom(invite);
    ASSERT_TRUE(joined) << joined.error().message();
    ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 10s));
    auto approved = host->ApproveJoin();
    ASSERT_TRUE(approved) << approved.error().message();
    ASSERT_TRUE(eventually([&] { return netState(*partner) == "VERIFIED"; }, 20s)) << netState(*partner);
  }

  Internet internet;
  TestClock clock;
  TempDir hostDir, partnerDir;
  FakeBrowser browser;
  Microsocks proxy;
  std::unique_ptr<server::Server> relay;
  std::unique_ptr<Gate> gate;
  std::string invite;
  std::optional<SessionView> approvedView;  // the host's answer to its approval
  // Last: gone before everything they use.
  std::unique_ptr<Service> host, partner;
};

}  // namespace veloway::service::testing
