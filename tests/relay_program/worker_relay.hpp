// The Worker relay under workerd, started through relay-worker/dev.sh for one
// test, and what the tests read of its workerd process from /proc: resident
// memory, open descriptors and CPU time. Also the room steps the tests need
// (an ACTIVE room with its host's control link).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "child.hpp"
#include "server/relay_client.hpp"

namespace relayprogram {

class WorkerRelay {
 public:
  // Starts dev.sh with VELOWAY_RELAY_TEST_TIMING set to `timing` (a JSON
  // object, or empty for the protocol's own values). ok() once it answers.
  explicit WorkerRelay(const std::string& timing = "");
  ~WorkerRelay();
  WorkerRelay(const WorkerRelay&) = delete;
  WorkerRelay& operator=(const WorkerRelay&) = delete;
  bool ok() const { return workerd_ > 0; }
  std::string startError() const { return error_; }

  const relaytest::Endpoint& endpoint() const { return ep_; }
  pid_t workerdPid() const { return workerd_; }

  // Resident memory of workerd in bytes.
  int64_t rss() const;
  // Open descriptors of workerd.
  int descriptors() const;
  // CPU time workerd has used so far (user and system).
  std::chrono::milliseconds cpu() const;
  // The folder workerd keeps its Durable Objects' storage in (empty if none).
  std::string storageDir() const;

  relaytest::Resp post(const std::string& path, const std::string& body, const relaytest::Headers& h = {}) const;
  relaytest::Resp get(const std::string& target, const relaytest::Headers& h = {}) const;

  struct Room {
    std::string key, host, partner;
  };
  // A room created and left WAITING (empty key when the create failed).
  Room create(const std::string& requestId = "") const;
  // A room created, joined and approved.
  Room active() const;
  // The host's control link of an ACTIVE room.
  std::unique_ptr<relaytest::WsClient> control(const Room& r) const;
  // A partner's stream half (upgraded or refused).
  std::unique_ptr<relaytest::WsClient> connect(const Room& r) const;
  // The host's half of the stream the control link announces next (none
  // when no announcement arrives).
  std::unique_ptr<relaytest::WsClient> accept(const Room& r, relaytest::WsClient& control) const;

 private:
  std::unique_ptr<Child> dev_;
  pid_t workerd_ = -1;
  relaytest::Endpoint ep_;
  std::string error_;
};

// The largest value `sample` gives over `window`, sampled every 100 ms.
template <class Sample>
auto peakOver(std::chrono::milliseconds window, Sample sample) {
  auto best = sample();
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    best = std::max(best, sample());
  }
  return best;
}

inline constexpr int64_t MiB = 1 << 20;

}  // namespace relayprogram
