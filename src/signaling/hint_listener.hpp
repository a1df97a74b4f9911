// The hint listener: one background thread that keeps a WebSocket open to a
// relay's hint channel, hands the name of every event to a callback, and
// reconnects with growing waits when the link cannot be opened or drops.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/context.hpp"

namespace veloway::signaling {

using EventCallback = std::function<void(const std::string& event)>;

struct HintTiming {
  std::chrono::milliseconds firstWait{500};  // and the wait after a link that was up
  std::chrono::milliseconds maxWait{8000};
  std::chrono::milliseconds handshakeLimit{8000};
};

// The waits between connection attempts: firstWait, doubled after every
// wait while below maxWait, back to firstWait after a link that was up.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max) : first_(first), max_(max), wait_(first) {}
  // The wait to take now; the following one is longer.
  std::chrono::milliseconds next() {
    auto w = wait_;
    if (wait_ < max_) wait_ = std::min(wait_ * 2, max_);
    return w;
  }
  void reset() { wait_ = first_; }

 private:
  std::chrono::milliseconds first_, max_, wait_;
};

// The largest hint message accepted; a longer one ends the link.
inline constexpr std::size_t kHintMessageLimit = 32768;

class HintListener {
 public:
  // Starts listening at once on a thread of its own. address is a ws:// or
  // wss:// URL; token is sent as "Authorization: Bearer <token>".
  HintListener(std::string address, std::string token, EventCallback onEvent, HintTiming timing);
  // Stops (see stop()).
  ~HintListener();
  HintListener(const HintListener&) = delete;
  HintListener& operator=(const HintListener&) = delete;

  // Ends the listener from whatever it is doing (connecting, reading or
  // waiting) and waits for its thread, so that no event is delivered after
  // this returns. Called from inside the callback, it does not wait: the
  // listener ends as soon as the callback returns.
  void stop();
  // Tells the listener to end without waiting for it: once a callback
  // running now returns, no further event is delivered.
  void cancel() { ctx_.cancel(); }
  // Whether the caller runs on the listener's own thread, that is, inside
  // its callback.
  bool onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  Context ctx_;
  std::thread thread_;
};

}  // namespace veloway::signaling
