// A scripted SOCKS5 server on loopback for the proxies a probe must survive:
// odd method replies, silence, early close, UDP ASSOCIATE answers. A CONNECT
// is not forwarded: the server answers the HTTP request itself, and records
// how the destination was named.
#pragma once

#include <atomic>
#include <mutex>

#include "network/loopback_server.hpp"

namespace veloway::testing {

struct Socks5Script {
  // CloseAtOnce and Silent read the greeting, then close or never answer.
  enum Greeting { Answer, CloseAtOnce, Silent };
  Greeting greeting = Answer;
  // Anything but 0x05 0x00 is sent and followed by a close.
  std::string methodReply = std::string("\x05\x00", 2);
  // Answer to UDP ASSOCIATE; empty closes the connection instead.
  std::string udpReply = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Answer to the HTTP request sent after a CONNECT.
  std::string httpResponse = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n203.0.113.5\n";
};

class FakeSocks5 {
 public:
  explicit FakeSocks5(Socks5Script script)
      : script_(std::move(script)), server_([this](tcp::socket s) { return serve(std::move(s)); }) {}

  std::string address() const { return server_.address(); }
  std::uint16_t port() const { return server_.port(); }

  struct Target {
    int addressType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
    std::string host;
    bool probeConnectionOpen = false;  // a UDP-checked connection was still open
  };
  std::vector<Target> connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }

 private:
  asio::awaitable<void> serve(tcp::socket sock) {
    unsigned char head[2];
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), kAwait); ec) co_return;
    std::string methods(head[1], '\0');
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(methods), kAwait); ec) co_return;
    // Closing after the greeting has been read ends the connection with a
    // plain end of stream (closing with unread bytes would reset it).
    if (script_.greeting == Socks5Script::CloseAtOnce) co_return;
    if (script_.greeting == Socks5Script::Silent) {
      co_await LoopbackServer::hang(sock);
      co_return;
    }
    co_await asio::async_write(sock, asio::buffer(script_.methodReply), kAwait);
    if (script_.methodReply != std::string("\x05\x00", 2)) co_return;

    unsigned char req[4];
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(req), kAwait); ec) co_return;
    std::string host;
    if (req[3] == 3) {
      unsigned char len = 0;
      if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(&len, 1), kAwait); ec) co_return;
      host.resize(len);
    } else {
      host.resize(req[3] == 4 ? 16 : 4);
    }
    std::string port(2, '\0');
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(host), kAwait); ec) co_return;
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(port), kAwait); ec) co_return;

    if (req[1] == 3) {
      if (script_.udpReply.empty()) co_return;
      co_await asio::async_write(sock, asio::buffer(script_.udpReply), kAwait);
      // Held until the probe closes its side.
      ++openProbes_;
      char byte;
      co_await sock.async_read_some(asio::buffer(&byte, 1), kAwait);
      --openProbes_;
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      connects_.push_back(Target{req[3], host, openProbes_.load() > 0});
    }
    static const std::string granted("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    co_await asio::async_write(sock, asio::buffer(granted), kAwait);
    const std::string request = co_await LoopbackServer::readHead(sock);
    if (request.empty()) co_return;
    co_await asio::async_write(sock, asio::buffer(script_.httpResponse), kAwait);
  }

  Socks5Script script_;
  mutable std::mutex mu_;
  std::vector<Target> connects_;
  std::atomic<int> openProbes_{0};
  LoopbackServer server_;  // last: stopped before the state it uses goes
};

}  // namespace veloway::testing
