// Clients for the relay tests: one-shot HTTP requests and WebSocket clients
// whose reads give up after a deadline, aimed at a relay's host and port
// (the in-process relay on loopback, or any relay named by a plain http://
// base URL).
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Where a relay listens: what requests dial and what their Host header says.
struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string hostHeader() const { return host + ":" + std::to_string(port); }
};

inline Endpoint onLoopback(uint16_t port) { return {"127.0.0.1", port}; }

// "http://HOST:PORT" (no path) as an Endpoint; none for anything else.
inline std::optional<Endpoint> endpointOf(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  while (url.ends_with('/')) url.remove_suffix(1);
  const size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return Endpoint{std::string(url), 80};
  const int port = std::atoi(std::string(url.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return Endpoint{std::string(url.substr(0, colon)), static_cast<uint16_t>(port)};
}

inline void connectTo(tcp::socket& s, const Endpoint& ep) {
  std::string host = ep.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(s.get_executor());
  asio::connect(s, resolver.resolve(host, std::to_string(ep.port)));
}

struct Resp {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> raw;
  std::string header(std::string_view name) const {
    auto it = raw.find(name);
    return it == raw.end() ? "" : std::string(it->value());
  }
  veloway::Json json() const { return veloway::Json::parse(body, nullptr, false); }
};

// Runs io until done() or the deadline; cancels what is left after it.
template <class Done>
inline bool runUntil(asio::io_context& io, Done done, std::chrono::milliseconds d, tcp::socket& s) {
  io.restart();
  auto end = std::chrono::steady_clock::now() + d;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_one_for(end - std::chrono::steady_clock::now());
  }
  if (done()) return true;
  boost::system::error_code ec;
  s.close(ec);
  io.restart();
  io.run();
  return false;
}

inline Resp request(const Endpoint& ep, http::verb method, const std::string& target, const std::string& body = "",
                    const Headers& headers = {}) {
  asio::io_context io;
  tcp::socket s(io);
  connectTo(s, ep);
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, ep.hostHeader());
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(s, req);
  Resp r;
  beast::flat_buffer buf;
  boost::system::error_code ec;
  bool done = false;
  http::async_read(s, buf, r.raw, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (!runUntil(io, [&] { return done; }, std::chrono::seconds(5), s) || ec) return r;
  r.status = r.raw.result_int();
  r.body = r.raw.body();
  return r;
}

// The relay on 127.0.0.1:port.
inline Resp request(uint16_t port, http::verb method, const std::string& target, const std::string& body = "",
                    const Headers& headers = {}) {
  return request(onLoopback(port), method, target, body, headers);
}

inline Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class WsClient {
 public:
  // Dials target with the headers; on a refused upgrade `refused` holds the
  // answer and ok() is false.
  WsClient(const Endpoint& ep, const std::string& target, const Headers& headers) : ws_(io_) {
    connectTo(ws_.next_layer(), ep);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(0);
    boost::system::error_code ec;
    websocket::response_type res;
    ws_.handshake(res, ep.hostHeader(), target, ec);
    ok_ = !ec;
    if (!ok_) {
      refused.status = res.result_int();
      refused.body = res.body();
      refused.raw.result(res.result());
      for (const auto& f : res) refused.raw.set(f.name_string(), f.value());
    }
  }
  WsClient(uint16_t port, const std::string& target, const Headers& headers)
      : WsClient(onLoopback(port), target, headers) {}
  bool ok() const { return ok_; }
  Resp refused;

  // The next message, or none on error, close or timeout.
  std::optional<std::string> read(std::chrono::milliseconds d = std::chrono::seconds(5)) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(io_, [&] { return done; }, d, ws_.next_layer()) || ec) {
      lastError = ec;
      return std::nullopt;
    }
    lastText = ws_.got_text();
    return beast::buffers_to_string(buf.data());
  }
  // Reads binary payload until n bytes arrived; what arrived.
  std::string readBytes(size_t n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::string out;
    while (out.size() < n) {
      auto m = read(d);
      if (!m) break;
      out += *m;
    }
    return out;
  }
  // True when the relay ended the socket (close frame, EOF or reset) in time.
  bool endsWithin(std::chrono::milliseconds d) {
    for (;;) {
      auto m = read(d);
      if (!m) return lastError && lastError != asio::error::operation_aborted;
    }
  }
  bool writeBinary(std::string_view data) {
    ws_.binary(true);
    boost::system::error_code ec;
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  bool writeText(std::string_view data) {
    ws_.text(true);
    boost::system::error_code ec;
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  void close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  websocket::stream<tcp::socket>& raw() { return ws_; }

  bool lastText = false;
  boost::system::error_code lastError;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  bool ok_ = false;
};

}  // namespace relaytest
