/*
 * Runs one browser at a time on a temporary profile folder and deletes that folder when the
 * browser ends. Launch starts the process and a detached watcher, which share a State guarded by
 * its mutex. Either the watcher or Close takes the process out of that state, and whichever does
 * so first deletes the folder. Once Close has returned, Launch can be called again.
 */
#include "browser/chrome_session.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "base/child_process.hpp"
#include "browser/chrome_args.hpp"
#include "browser/chrome_locate.hpp"

namespace veloway::browser {

namespace fs = std::filesystem;

ChromeSession::ChromeSession() : ChromeSession(Options{}) {}

ChromeSession::ChromeSession(Options options)
    : opts_(std::move(options)), state_(std::make_shared<State>()) {
  if (!opts_.locate) opts_.locate = [] { return LocateChrome(); };
}

ChromeSession::~ChromeSession() { (void)Close(); }

bool ChromeSession::IsRunning() const {
  std::lock_guard lock(state_->mu);
  return state_->cmd != nullptr;
}

Status ChromeSession::Launch(std::string_view startURL, std::string_view proxyAddr) {
  if (proxyAddr.empty()) return fail(errNoProxy);
  auto startPage = startPageFor(startURL);
  if (!startPage) return fail(startPage.error());

  // Held until the new process is recorded. A second Launch therefore gets errAlreadyRunning, and
  // a watcher whose browser ends at once waits here until cmd and tempDir are set.
  std::lock_guard lock(state_->mu);
  if (state_->cmd) return fail(errAlreadyRunning);

  auto exe = opts_.locate();
  if (!exe) return fail(exe.error());

  auto folder = createProfileFolder();
  if (!folder) return fail(folder.error().wrap("failed to create temporary profile dir"));

  auto proc = ChildProcess::Spawn(*exe, Args(*folder, proxyAddr, *startPage));
  if (!proc) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return fail(proc.error().wrap("failed to start chrome"));
  }

  std::promise<void> exited;
  // The future is taken before the promise moves into the watcher; being shared, it can be handed
  // on to Close.
  auto exitedSignal = exited.get_future().share();
  try {
    // Detached: the watcher owns what it touches, so it may finish after
    // this session object is gone.
    std::thread(watch, state_, *proc, std::move(exited)).detach();
  } catch (const std::system_error& e) {
    // Nobody would ever notice this browser end: take it down again.
    (*proc)->Signal(SIGKILL);
    (*proc)->Wait();
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return fail(Error(e.what()).wrap("failed to start chrome"));
  }
  state_->cmd = *proc;
  state_->tempDir = *folder;
  state_->exited = std::move(exitedSignal);
  return {};
}

void ChromeSession::watch(std::shared_ptr<State> state, std::shared_ptr<ChildProcess> proc,
                          std::promise<void> exited) {
  proc->Wait();
  // Signalled before the lock is taken, so a waiting Close goes on as soon as the process is
  // reaped.
  exited.set_value();
  std::lock_guard lock(state->mu);
  // After Close has detached this process the folder is Close's to delete.
  if (state->cmd != proc) return;
  state->cmd.reset();
  std::error_code ec;
  fs::remove_all(state->tempDir, ec);
  state->tempDir.clear();
}

Status ChromeSession::Close() {
  std::shared_ptr<ChildProcess> proc;
  std::string folder;
  std::shared_future<void> exited;
  {
    std::lock_guard lock(state_->mu);
    // Emptying cmd under the lock makes the watcher's comparison fail, which leaves the folder to
    // this call.
    proc = std::move(state_->cmd);
    state_->cmd.reset();
    folder = std::move(state_->tempDir);
    state_->tempDir.clear();
    exited = std::move(state_->exited);
    state_->exited = {};
  }
  // Nothing was launched, or the watcher or an earlier Close has already taken over, so repeated
  // calls succeed.
  if (!proc) return {};

  proc->Signal(opts_.killSignal);
  // Waits outside the lock, since the watcher needs it too, and for at most exitWait; the clean-up
  // below runs even if the process has not ended by then.
  if (exited.valid()) exited.wait_for(opts_.exitWait);
  // Renderers and other helpers of this instance may outlive the main process.
  killProfile(folder, opts_.pkill);

  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail(errnoError("remove " + folder, ec.value()).wrap("delete profile"));
  // symlink_status does not follow links, so even a dangling link left at this path counts as
  // still existing.
  if (fs::exists(fs::symlink_status(folder, ec))) return fail(errProfileStillExists);
  return {};
}

}  // namespace veloway::browser
