// One request of the page and its answer, independent of how they travel:
// the desktop shell's URI scheme handler and the development server both
// translate their own requests into these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace veloway::api {

// How much of a request body is ever looked at; transports need not read
// more than this.
inline constexpr size_t kBodyLimit = 8192;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the URL path without the query string
  std::string body;    // the body, or at least its first kBodyLimit bytes
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (names compare without case).
  void set(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const auto& h) { return lowerASCII(h.first) == lowerASCII(name); });
    headers.emplace_back(std::string(name), std::move(value));
  }
  // The value of the header, or nullptr.
  const std::string* get(std::string_view name) const {
    for (const auto& h : headers) {
      if (lowerASCII(h.first) == lowerASCII(name)) return &h.second;
    }
    return nullptr;
  }
};

// A plain-text error answer: the text and a line break, never cached and
// never sniffed as anything else.
inline Response textResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

}  // namespace veloway::api
