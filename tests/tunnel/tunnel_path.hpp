// The whole data-plane path over any relay that speaks the protocol:
// partner's consumer -> relay -> host's provider -> the host's local proxy
// (microsocks). The room is made over HTTP with the signaling client
// (create, join, approve), so the same fixture runs against the project's
// own relay in-process or against another relay given by its base URL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "server/server.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/provider.hpp"
#include "tunnel/secret.hpp"

namespace veloway::tunnel::testing {

struct TestRoom {
  std::string relayURL;
  std::string key;
  std::string hostToken;
  std::string partnerToken;
  Secret secret;
};

// Creates, joins and approves a room on the relay at relayURL.
Result<TestRoom> openTestRoom(const std::string& relayURL);

// The "127.0.0.1:<port>" port of a consumer.
uint16_t portOf(const Consumer& c);

class TunnelPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // The relay the path runs through: empty starts the project's relay
  // in-process for each test. A test file for another relay overrides it.
  virtual std::string relayBase() { return ""; }

  // A provider for the room, online before it is returned; its local proxy
  // is microsocks unless `target` names another.
  std::unique_ptr<Provider> provider(ProviderOptions opts = {}, std::string target = "");
  // A consumer for the room; `relayURL` empty: the room's relay.
  std::unique_ptr<Consumer> consumer(ConsumerOptions opts = {}, std::string relayURL = "");

  static Microsocks* socks_;
  std::unique_ptr<server::Server> relay_;  // when running the project's relay
  TestRoom room_;
};

}  // namespace veloway::tunnel::testing
