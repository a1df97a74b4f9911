// A small HTTP/1.1 server on loopback whose answers are set per path, with
// the misbehaviours the address lookups must survive.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "network/loopback_server.hpp"

namespace veloway::testing {

struct Reply {
  enum Kind {
    Normal,   // status line, Content-Length, body
    Raw,      // body written as it is (not HTTP), then close
    Endless,  // a 200 whose body never ends
    Silent,   // reads the request and never answers
  };
  int status = 200;
  std::string body;
  Kind kind = Normal;
};

class FakeHttpServer {
 public:
  FakeHttpServer() : server_([this](tcp::socket s) { return serve(std::move(s)); }) {}

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const { return "http://" + server_.address() + path; }
  // The URL of path answered with reply, or with nothing listening when
  // there is no reply.
  std::string endpoint(const std::string& path, const std::optional<Reply>& reply) {
    if (!reply) return "http://127.0.0.1:" + std::to_string(closedPort()) + path;
    route(path, *reply);
    return url(path);
  }
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // The Host header of the last request.
  std::string lastHost() const {
    std::lock_guard lock(mu_);
    return lastHost_;
  }

 private:
  asio::awaitable<void> serve(tcp::socket sock) {
    const std::string head = co_await LoopbackServer::readHead(sock);
    if (head.empty()) co_return;
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply reply{404, "not found"};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto h = head.find("\r\nHost: "); h != std::string::npos) {
        lastHost_ = head.substr(h + 8, head.find("\r\n", h + 8) - h - 8);
      }
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    switch (reply.kind) {
      case Reply::Silent:
        co_await LoopbackServer::hang(sock);
        co_return;
      case Reply::Raw:
        co_await asio::async_write(sock, asio::buffer(reply.body), kAwait);
        co_return;
      case Reply::Endless: {
        const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(sock, asio::buffer(start), kAwait);
        const std::string chunk(16 * 1024, '1');
        // Stops when the client goes away.
        for (;;) {
          auto [ec, n] = co_await asio::async_write(sock, asio::buffer(chunk), kAwait);
          if (ec) co_return;
        }
      }
      case Reply::Normal: {
        const std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                                " Status\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        co_await asio::async_write(sock, asio::buffer(out), kAwait);
        co_return;
      }
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, int> hits_;
  std::string lastHost_;
  LoopbackServer server_;  // last: stopped before the state it uses goes
};

}  // namespace veloway::testing
