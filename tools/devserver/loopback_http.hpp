// A small HTTP/1.1 server on a loopback address for the development server:
// it answers every request with one function and refuses requests that were
// not addressed to it (Host) or that come from another origin's page
// (Origin), so that neither DNS rebinding nor a cross-site page can reach the
// local control API behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http_message.hpp"
#include "base/error.hpp"

namespace veloway::devserver {

struct ListenAddress {
  std::string host;  // an IP literal, no brackets
  uint16_t port = 0;
};

// Parses "127.0.0.1:PORT" or "[::1]:PORT"; fails unless the host is a
// loopback IP literal.
Result<ListenAddress> parseLoopbackListen(std::string_view text);

// "host:port" as a client writes it in Host ("[::1]:port" for IPv6).
std::string authorityOf(const ListenAddress& a);

// Whether a request with these Host and Origin values (empty when absent)
// may be served by a server at `self`.
bool requestAllowed(const ListenAddress& self, std::string_view host, std::string_view origin);

class LoopbackHTTP {
 public:
  using Handler = std::function<api::Response(const api::Request&)>;

  // Binds and listens; `handler` may block: it runs on a request thread of
  // its own (api::RequestThreads), one request per connection at a time,
  // while `threads` threads carry the connections. When descriptors run
  // out, the connections that have waited longest for a request are cut.
  static Result<std::unique_ptr<LoopbackHTTP>> Start(const ListenAddress& addr, Handler handler, int threads = 8);
  ~LoopbackHTTP();  // Close()

  // The address actually bound (the real port when 0 was asked for).
  const ListenAddress& address() const;

  // Stops accepting, cuts open connections and joins the threads.
  void Close();

 private:
  struct Impl;
  explicit LoopbackHTTP(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veloway::devserver
