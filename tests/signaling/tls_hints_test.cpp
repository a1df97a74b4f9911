// The hint channel over wss:// against a loopback TLS relay: the server's
// certificate must chain to the trusted roots and name the host dialled.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "event_log.hpp"
#include "loopback_server.hpp"
#include "signaling/client.hpp"
#include "support/tls_identity.hpp"

namespace veloway::signaling {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

using testsupport::Identity;
using testsupport::makeIdentity;
using testsupport::writePEM;

// A wss hint channel that sends one event on every link and holds it open.
class TLSHints {
 public:
  explicit TLSHints(const Identity& id) : tls_(asio::ssl::context::tls_server) {
    SSL_CTX_use_certificate(tls_.native_handle(), id.cert.get());
    SSL_CTX_use_PrivateKey(tls_.native_handle(), id.key.get());
    server_ = std::make_unique<testing::LoopbackServer>([this](tcp::socket sock, int) -> asio::awaitable<void> {
      ws::stream<asio::ssl::stream<tcp::socket>> link(std::move(sock), tls_);
      auto [hec] = co_await link.next_layer().async_handshake(asio::ssl::stream_base::server, tuple);
      if (hec) co_return;
      auto [aec] = co_await link.async_accept(tuple);
      if (aec) co_return;
      std::string event = R"({"event":"join_request"})";
      co_await link.async_write(asio::buffer(event), tuple);
      beast::flat_buffer in;
      co_await link.async_read(in, tuple);
    });
  }
  std::string httpsURL() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  const testing::LoopbackServer& server() const { return *server_; }

 private:
  asio::ssl::context tls_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST(SignalingHintsTLS, CertificateChecked) {
  struct Case {
    std::string name;
    std::string servedSAN;   // what the relay's certificate names
    bool trusted;            // whether that certificate is among the trusted roots
    bool delivered;
  };
  std::vector<Case> cases = {
      {"trusted, names the address", "IP:127.0.0.1", true, true},
      {"trusted, names another host", "DNS:relay.example", true, false},
      {"not trusted", "IP:127.0.0.1", false, false},
  };
  Identity other = makeIdentity("IP:127.0.0.1");
  const std::string otherRoot = writePEM(other.cert.get(), "signaling-other-root");
  ClientOptions quick;
  quick.hint.firstWait = 20ms;
  quick.hint.maxWait = 40ms;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Identity served = makeIdentity(tc.servedSAN);
    const std::string root = writePEM(served.cert.get(), "signaling-root");
    // The listener reads the trusted roots through OpenSSL's default paths.
    ::setenv("SSL_CERT_FILE", (tc.trusted ? root : otherRoot).c_str(), 1);
    TLSHints relay(served);
    testing::EventLog events;
    auto client = NewClient(relay.httpsURL(), events.callback(), quick);
    client->Subscribe("K", "t");
    if (tc.delivered) {
      EXPECT_TRUE(events.waitCount(1));
      EXPECT_EQ(events.got(), std::vector<std::string>{"join_request"});
    } else {
      // A refused certificate ends the attempt; the listener tries again.
      EXPECT_TRUE(relay.server().waitAccepted(3));
      EXPECT_TRUE(events.got().empty());
    }
    client->DisconnectWS();
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(root);
  }
  std::filesystem::remove(otherRoot);
}

}  // namespace
}  // namespace veloway::signaling
