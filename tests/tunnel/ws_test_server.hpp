// A scripted WebSocket server on 127.0.0.1 for the transport tests: each
// upgrade runs a session coroutine of the test's choice, or is refused with
// an HTTP status, or is never answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tunnel/io_thread.hpp"

namespace veloway::tunnel::testing {

using ServerWS = boost::beast::websocket::stream<boost::beast::tcp_stream>;

struct WsScript {
  // Runs after the upgrade with the request's target; the socket closes
  // when it returns.
  std::function<boost::asio::awaitable<void>(ServerWS&, std::string target)> session{};
  int refuseStatus = 0;  // answer the upgrade request with this status
  std::string refuseBody{};
  bool neverAnswer = false;  // read the request, then say nothing
};

class WsTestServer {
 public:
  explicit WsTestServer(WsScript script);
  ~WsTestServer();

  std::string url(const std::string& pathAndQuery = "/") const;

  struct Seen {
    std::string target;
    std::string authorization;
    bool hasAuthorization = false;
    bool hasProtocol = false;
    int closeCode = -1;  // the close status the client sent, once read
  };
  Seen seen() const;
  // For sessions: note the close status the client sent.
  void noteClose(int code);

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket s);

  WsScript script_;
  std::unique_ptr<IoThread> io_ = std::make_unique<IoThread>();
  boost::asio::ip::tcp::acceptor ln_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  Seen seen_;
};

// Reads from the server socket until the client closes; notes its status.
boost::asio::awaitable<void> readUntilClosed(ServerWS& ws, WsTestServer& server);

}  // namespace veloway::tunnel::testing
