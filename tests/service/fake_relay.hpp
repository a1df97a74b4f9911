// A relay whose answers the test writes route by route ("create", "join",
// "approve", "leave", "status", "health"), for what the project's relay
// cannot be made to do: answers for another room, garbage, chosen HTTP
// statuses, slow answers. It remembers every request and when it came.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/loopback_server.hpp"

namespace veloway::service::testing {

using signaling::testing::SeenRequest;

// Serves scripted HTTP answers on loopback. For each connection, serve reads a request, reduces
// its target to a route name, records it with its arrival time, and writes what the route's
// handler returns, or a 404 if there is none. Tests change handlers and read the records while the
// server runs, so both sides take mu_. Delay and hang act after the recording, so a count rises
// while the client is still waiting.
struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  bool hang = false;                   // never answer
};

// Tokens in the relay protocol's form (48 lower-case hexadecimal characters).
inline const std::string kHostToken = "00112233445566778899aabbccddeeff0011223344556677";
inline const std::string kPartnerToken = "ffeeddccbbaa99887766554433221100ffeeddccbbaa9988";

// A room record as a relay writes it.
inline std::string roomBody(const std::string& key, const std::string& state, const std::string& token = "",
                            const std::string& exitIP = "203.0.113.7") {
  // The arguments are inserted without escaping, so a caller can place JSON escapes in a field. An
  // empty token leaves the field out altogether, which is how an answer without a token is made.
  std::string j = R"({"id":"room_x","roomKey":")" + key + R"(","state":")" + state +
                  R"(","exitIp":")" + exitIP +
                  R"(","createdAt":"2026-12-16T07:00:00Z","expiresAt":"2026-12-16T07:30:00Z",)"
                  R"("providerOnline":false,"operatorJoined":false)";
  if (!token.empty()) j += R"(,"token":")" + token + "\"";
  return j + "}";
}

class FakeRelay {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  FakeRelay() : server_([this](signaling::testing::tcp::socket s, int) { return serve(std::move(s)); }) {}

  std::string url() const { return server_.url(); }

  // Replaces the handler for later requests; one that has already picked its handler keeps the old
  // answer.
  void on(const std::string& route, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[route] = std::move(h);
  }
  void on(const std::string& route, Answer a) {
    on(route, [a](const SeenRequest&) { return a; });
  }

  int count(const std::string& route) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(route);
    return it == seen_.end() ? 0 : static_cast<int>(it->second.size());
  }
  std::vector<SeenRequest> requests(const std::string& route) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(route);
    return it == seen_.end() ? std::vector<SeenRequest>{} : it->second;
  }
  // Entry i belongs to entry i of requests(), because serve appends to both lists under the same
  // lock.
  std::vector<std::chrono::steady_clock::time_point> times(const std::string& route) const {
    std::lock_guard lock(mu_);
    auto it = times_.find(route);
    return it == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
  }

 private:
  // With the prefix, "/api/v1/rooms/status?a=1" becomes "status"; without it, "/health" only loses
  // its slash. The target must not be empty, or substr(1) would throw.
  static std::string routeOf(const std::string& target) {
    const std::string prefix = "/api/v1/rooms/";
    std::string r = target.starts_with(prefix) ? target.substr(prefix.size()) : target.substr(1);
    return r.substr(0, r.find('?'));
  }

  boost::asio::awaitable<void> serve(signaling::testing::tcp::socket sock) {
    // One connection can carry several requests; the loop ends when readRequest yields none.
    for (;;) {
      auto req = co_await signaling::testing::readRequest(sock);
      if (!req) co_return;
      const std::string route = routeOf(req->target);
      // The handler is copied out so that it runs without the lock; it may then call count() or
      // on() itself, and no lock is held across a co_await.
      Handler h;
      {
        std::lock_guard lock(mu_);
        seen_[route].push_back(*req);
        times_[route].push_back(std::chrono::steady_clock::now());
        if (auto it = handlers_.find(route); it != handlers_.end()) h = it->second;
      }
      Answer a = h ? h(*req) : Answer{404, R"({"error":"not found"})"};
      if (a.hang) {
        co_await signaling::testing::holdOpen(sock);
        co_return;
      }
      if (a.delay.count() > 0) {
        boost::asio::steady_timer t(sock.get_executor(), a.delay);
        // as_tuple hands a timer error back as a value, so it does not throw out of the coroutine.
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      co_await signaling::testing::writeAnswer(sock, a.status, a.body);
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<SeenRequest>> seen_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times_;
  signaling::testing::LoopbackServer server_;  // last: stopped before the state it uses
};

}  // namespace veloway::service::testing
