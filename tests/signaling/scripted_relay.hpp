// A fake relay that answers its n-th HTTP request by the n-th step of a
// script (the last step repeats), and remembers every request it saw.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace veloway::signaling::testing {

enum class Act {
  Answer,       // status and body
  Reset,        // TCP reset once the request is read
  CloseQuietly, // orderly close without a byte of answer
  CutBody,      // a 200 that promises more body than it sends, then closes
  Hang,         // reads the request and never answers
  EndlessBody,  // a status with a body that never ends
};

struct Step {
  Step(Act a = Act::Answer, int s = 200, std::string b = {}) : act(a), status(s), body(std::move(b)) {}
  Act act;
  int status;
  std::string body;
};

class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::vector<Step> steps);
  std::string url() const { return server_->url(); }
  std::vector<SeenRequest> requests() const;
  // Waits until at least n requests arrived.
  bool waitRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  const LoopbackServer& server() const { return *server_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace veloway::signaling::testing
