/*
 * Runs a TCP server on a thread of its own so that a test can script how a relay behaves. The
 * accept loop counts a connection and starts a coroutine that runs the test's handler on it; the
 * count of open ones drops when that handler ends. Coroutines run on the server's thread alone,
 * while test threads read the counters under the mutex and sleep on the condition variable. The
 * free functions are building blocks for handlers.
 */
#include "loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace veloway::signaling::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The acceptor listens once constructed, so a client may connect as soon as the constructor
// returns. The accept loop is queued before the thread starts, since run() returns at once when it
// has no work.
LoopbackServer::LoopbackServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // The acceptor is used by the server's thread, so it is closed there. stop() leaves handlers
  // suspended; their frames and sockets go when io_ is destroyed, after the join.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    io_.stop();
  });
  thread_.join();
}

asio::awaitable<void> LoopbackServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(tuple);
    if (ec) co_return;
    int index;
    {
      // Both counters change under one lock, so after waitAccepted(1) a true waitOpen(0) means
      // that the handler has ended, not that it has yet to begin.
      std::lock_guard lock(mu_);
      index = static_cast<int>(acceptedAt_.size());
      acceptedAt_.push_back(std::chrono::steady_clock::now());
      ++open_;
    }
    cv_.notify_all();
    asio::co_spawn(io_, serve(std::move(sock), index), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::serve(tcp::socket sock, int index) {
  // Swallowing the exception lets the count drop when a handler throws; otherwise waitOpen(0)
  // would time out.
  try {
    co_await handler_(std::move(sock), index);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_all();
}

int LoopbackServer::accepted() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(acceptedAt_.size());
}

bool LoopbackServer::waitAccepted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(acceptedAt_.size()) >= n; });
}

int LoopbackServer::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool LoopbackServer::waitOpen(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns at once if the count already fits, so waitOpen(0) also succeeds before the first
  // connection.
  return cv_.wait_for(lock, limit, [&] { return open_ == n; });
}

std::chrono::steady_clock::time_point LoopbackServer::acceptedAt(int i) const {
  std::lock_guard lock(mu_);
  return acceptedAt_.at(static_cast<std::size_t>(i));
}

asio::awaitable<std::optional<SeenRequest>> readRequest(tcp::socket& sock) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(sock, buf, req, tuple);
  if (ec) co_return std::nullopt;
  SeenRequest seen;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[name] = std::string(f.value());
  }
  seen.body = req.body();
  co_return seen;
}

asio::awaitable<void> writeAnswer(tcp::socket& sock, int status, const std::string& body,
                                  const std::string& contentType) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (status != 204) {
    res.set(http::field::content_type, contentType);
    res.body() = body;
  }
  res.prepare_payload();
  co_await http::async_write(sock, res, tuple);
}

asio::awaitable<void> writeRaw(tcp::socket& sock, const std::string& bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), tuple);
}

void resetConnection(tcp::socket& sock) {
  boost::system::error_code ignored;
  // A zero linger turns the close into a reset, so it has to be set first.
  sock.set_option(asio::socket_base::linger(true, 0), ignored);
  sock.close(ignored);
}

asio::awaitable<void> holdOpen(tcp::socket& sock) {
  char byte;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(&byte, 1), tuple);
    if (ec) co_return;
  }
}

// Values are pasted in without escaping, so a caller can pass JSON escapes through; an empty token
// or role leaves its field out.
std::string roomJSON(const std::string& key, const std::string& state, const std::string& token,
                     const std::string& role) {
  std::string j = R"({"id":"room_x","roomKey":")" + key + R"(","state":")" + state +
                  R"(","createdAt":"2026-12-16T07:00:00.5+01:00","expiresAt":"2026-12-16T07:30:00Z",)" +
                  R"("providerOnline":false,"operatorJoined":false)";
  if (!token.empty()) j += R"(,"token":")" + token + "\"";
  if (!role.empty()) j += R"(,"role":")" + role + "\"";
  return j + "}\n";
}

}  // namespace veloway::signaling::testing
