// One HTTP request at a time per call, over libcurl, for the room API and
// the health check. Connections are kept for reuse between calls; a call
// ends when its Context is cancelled or its deadline passes, without
// waiting for the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veloway::signaling {

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // How many bytes of the answer's body to keep, for a 200 answer and for
  // any other; the rest is not buffered.
  std::size_t keepOK = 0;
  std::size_t keepOther = 0;
};

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// Rides on transport errors. endOfStream: the connection ended before a
// whole answer arrived (nothing at all, or a cut-off answer).
struct TransportFault {
  bool endOfStream = false;
};

// True for transport errors that a fresh connection is likely to avoid: the
// relay (or something in between) ended or reset the connection. Time-outs,
// refused connections and name-resolution failures are not transient.
bool isTransientNetErr(const Error& err);

class HTTPTransport {
 public:
  // limit: the overall time of one request (connect, send, read).
  explicit HTTPTransport(std::chrono::milliseconds limit);
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  Result<HTTPResponse> send(const Context& ctx, const HTTPRequest& req);

 private:
  struct Connections;
  std::unique_ptr<Connections> takeConnections();
  void giveBack(std::unique_ptr<Connections> c);

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connections>> idle_;
};

}  // namespace veloway::signaling
