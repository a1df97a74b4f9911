// Small servers on 127.0.0.1 that the signaling tests point the client at,
// each running one coroutine per accepted connection on a thread of its
// own, so a test can make a relay misbehave in exactly one way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veloway::signaling::testing {

using tcp = boost::asio::ip::tcp;

// What the server saw of one HTTP request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.contains(name); }
};

class LoopbackServer {
 public:
  // Runs for each accepted connection; `index` counts connections from 0.
  using Handler = std::function<boost::asio::awaitable<void>(tcp::socket sock, int index)>;

  explicit LoopbackServer(Handler handler);
  // Stops accepting, drops every connection still open, joins the thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  int accepted() const;
  // Waits until at least n connections were accepted; false after `limit`.
  bool waitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Connections whose handler is still running.
  int open() const;
  bool waitOpen(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Steady-clock time at which connection i was accepted.
  std::chrono::steady_clock::time_point acceptedAt(int i) const;

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(tcp::socket sock, int index);

  Handler handler_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> acceptedAt_;
  int open_ = 0;
};

// HTTP helpers for handlers.
boost::asio::awaitable<std::optional<SeenRequest>> readRequest(tcp::socket& sock);
boost::asio::awaitable<void> writeAnswer(tcp::socket& sock, int status, const std::string& body,
                                         const std::string& contentType = "application/json");
// Writes raw bytes as they are.
boost::asio::awaitable<void> writeRaw(tcp::socket& sock, const std::string& bytes);
// Ends the connection with a TCP reset instead of an orderly close.
void resetConnection(tcp::socket& sock);
// Keeps the connection open until the client closes it (or the server stops).
boost::asio::awaitable<void> holdOpen(tcp::socket& sock);

// A room record as a relay writes it.
std::string roomJSON(const std::string& key, const std::string& state, const std::string& token = "",
                     const std::string& role = "");

}  // namespace veloway::signaling::testing
