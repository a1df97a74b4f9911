// Ending a session: the local teardown in a fixed order, each step reported
// to the user; leaving on the user's request, which also closes the room on
// the relay (queueing the closure for retries when that fails); and the
// shutdown hook of the desktop shell.
#include <future>
#include <utility>

#include "service/messages.hpp"
#include "service/service.hpp"
#include "signaling/http_error.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kLeaveLimit = 3s;
constexpr auto kShutdownLeaveLimit = 5s;
// Lets the relay's answer to the closure leave before the temporary relay goes.
constexpr auto kQuickCloseDelay = 100ms;

StepResult done(std::string_view step) { return StepResult{std::string(step), true, false, {}}; }
StepResult skipped(std::string_view step) { return StepResult{std::string(step), true, true, {}}; }

}  // namespace

std::vector<StepResult> Service::endLocked(const std::string& reason) {
  std::vector<StepResult> steps;
  const auto s = RoomMgr->CurrentSession();
  const bool host = s && s->role == room::Role::Requester;

  if (host) {
    if (provider) {
      provider->Close();
      steps.push_back(done(kStepStopSharingCut));
    } else {
      steps.push_back(skipped(kStepStopSharing));
    }
  }
  if (consumer) {
    consumer->Close();
    steps.push_back(done(kStepClosePort));
  } else if (!host) {
    steps.push_back(skipped(kStepClosePort));
  }
  if (Chrome->IsRunning()) {
    const Status closed = Chrome->Close();
    steps.push_back(StepResult{std::string(kStepQuitChromeDelete), closed.has_value(), false,
                               closed ? std::string() : closed.error().message()});
  } else if (!host) {
    steps.push_back(skipped(kStepQuitChrome));
  }
  if (quick) {
    // Tearing the tunnel down takes a while; nobody waits for it here.
    std::shared_ptr<QuickRelay> q = std::move(quick);
    if (!background_.spawn([q] { (void)q->Close(); })) (void)q->Close();
    steps.push_back(done(destroyQuickStep()));
  }

  Signaling->DisconnectWS();
  (void)RoomMgr->CloseRoom();
  ++gen;

  // Both ends are closed already; their destructors still wait a moment for
  // the streams to wind down, which must not happen under the lock.
  if (provider || consumer) {
    std::shared_ptr<tunnel::Provider> p = std::move(provider);
    std::shared_ptr<tunnel::Consumer> c = std::move(consumer);
    background_.spawn([p = std::move(p), c = std::move(c)]() mutable {
      p.reset();
      c.reset();
    });
  }
  token.clear();
  secret = tunnel::Secret{};
  invite.clear();
  relayURL.clear();
  relayLabel.clear();
  net = NetworkView{};
  checking = false;
  dataPlaneReady = false;
  activeSince = Time{};
  proxyChecking = false;

  lastEnd = EndInfo{reason, steps, Time::now().local()};
  return steps;
}

std::vector<StepResult> Service::LeaveRoom() {
  std::lock_guard op(opMu);
  std::unique_lock lock(mu);
  const auto s = RoomMgr->CurrentSession();
  if (!s) return {};

  const std::string key = s->roomKey;
  const std::string tok = token;
  const std::string url = relayURL;
  // Handled below, after the relay was asked to close the room.
  std::unique_ptr<QuickRelay> temp = std::move(quick);
  std::vector<StepResult> steps = endLocked(std::string(kReasonUserLeft));
  lock.unlock();

  StepResult closeStep = done(kStepCloseRoom);
  auto left = Signaling->LeaveRoomAt(life_.withTimeout(kLeaveLimit), url, key, tok);
  // A temporary relay is destroyed next, and the room with it.
  if (!left && !signaling::IsGone(left.error()) && !temp) {
    closeStep.Success = false;
    closeStep.Error = kCloseRoomRetry;
    std::lock_guard relock(mu);
    pendingClose[key] = pendingLeave{url, tok};
  }
  steps.push_back(std::move(closeStep));

  if (temp) {
    life_.sleepFor(kQuickCloseDelay);
    (void)temp->Close();
    steps.push_back(done(destroyQuickStep()));
  }

  std::lock_guard relock(mu);
  if (lastEnd) lastEnd->Results = steps;
  return steps;
}

Status Service::ServiceShutdown() {
  auto finished = std::make_shared<std::promise<void>>();
  auto leaveDone = finished->get_future();
  // A leave that takes longer is not waited for; the destructor ends its
  // network waits.
  if (background_.spawn([this, finished] {
        (void)LeaveRoom();
        finished->set_value();
      })) {
    leaveDone.wait_for(kShutdownLeaveLimit);
  }
  Close();
  return {};
}

}  // namespace veloway::service
