// The temporary Chrome: one isolated instance at a time, with a fresh profile
// in a temporary folder and the tunnel's SOCKS5 port as its only route.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "browser/chrome_errors.hpp"
#include "browser/profile_folder.hpp"

namespace veloway {
class ChildProcess;
}  // namespace veloway

namespace veloway::browser {

class ChromeSession {
 public:
  struct Options {
    // Finds the executable to start.
    std::function<Result<std::string>()> locate;
    // How long Close waits for the browser to end after the signal below.
    std::chrono::milliseconds exitWait{3000};
    // The signal that ends the browser.
    int killSignal = SIGKILL;
    // The program that ends the profile's remaining processes.
    std::string pkill = std::string(kPkill);
  };

  ChromeSession();  // LocateChrome, a 3 s wait, SIGKILL, pkill from PATH
  explicit ChromeSession(Options options);
  // Closes a running browser.
  ~ChromeSession();

  ChromeSession(const ChromeSession&) = delete;
  ChromeSession& operator=(const ChromeSession&) = delete;

  // Starts Chrome on `startURL` (see startPageFor: kDefaultStartURL when
  // empty, else only an http or https address) with `proxyAddr` ("host:port"
  // of the tunnel's local SOCKS5 port) as its only route.
  Status Launch(std::string_view startURL, std::string_view proxyAddr);

  // Kills the browser and deletes its profile; none when nothing runs. Never
  // waits longer than the exit wait for the browser to end. Whatever the
  // outcome, the session is not running afterwards.
  Status Close();

  bool IsRunning() const;

 private:
  // Shared with the process watchers, which may outlive this object.
  struct State {
    mutable std::mutex mu;
    std::shared_ptr<ChildProcess> cmd;  // set exactly while running
    std::string tempDir;
    std::shared_future<void> exited;
  };

  static void watch(std::shared_ptr<State> state, std::shared_ptr<ChildProcess> proc,
                    std::promise<void> exited);

  Options opts_;
  std::shared_ptr<State> state_;
};

}  // namespace veloway::browser
