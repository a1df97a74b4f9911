// The stage for the session service's tests, all on loopback: the project's
// relay in-process, microsocks as the host's proxy, a small HTTP server that
// plays the exit-address and public-address services, a browser stand-in
// that records its command line, and a clock the test can move.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "egress/microsocks.hpp"
#include "network/fake_http_server.hpp"
#include "server/server.hpp"
#include "service/service.hpp"

namespace veloway::service::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using veloway::testing::FakeHttpServer;
using veloway::testing::Microsocks;
using veloway::testing::Reply;

// The addresses the stand-in services report.
inline constexpr const char* kHostExit = "203.0.113.7";
inline constexpr const char* kHostOwnIP = "198.51.100.1";
inline constexpr const char* kPartnerOwnIP = "192.0.2.55";

// Polls pred until it holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/veloway-service-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path_.string(); }
  fs::path path() const { return path_; }

 private:
  fs::path path_;
};

// The steady clock plus an offset the test can move forward.
class TestClock {
 public:
  SteadyClock::time_point now() const { return SteadyClock::now() + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::function<SteadyClock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> offset_{0};
};

// A browser stand-in: a script that writes its arguments to a file and then
// sleeps until it is killed.
class FakeBrowser {
 public:
  FakeBrowser() {
    script_ = dir_.path() / "chrome";
    std::ofstream f(script_);
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_.path() / "args.tmp").string() << "'\n"
      << "mv '" << (dir_.path() / "args.tmp").string() << "' '" << (dir_.path() / "args").string() << "'\n"
      << "exec sleep 600\n";
    f.close();
    fs::permissions(script_, fs::perms::owner_all);
  }
  std::string path() const { return script_.string(); }
  // The "host:port" of --proxy-server=socks5://..., once the browser started.
  std::optional<std::string> proxyArg() const {
    std::ifstream f(dir_.path() / "args");
    std::string line;
    const std::string prefix = "--proxy-server=socks5://";
    while (std::getline(f, line)) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  fs::path script_;
};

// The project's relay on a loopback port.
inline std::unique_ptr<server::Server> startRelay() {
  auto srv = server::Server::Start();
  if (!srv) throw std::runtime_error("relay: " + srv.error().message());
  return std::move(*srv);
}

// The exit-address and public-address services.
class Internet {
 public:
  Internet() {
    http.route("/exit", Reply{200, kHostExit});
    http.route("/host-ip", Reply{200, kHostOwnIP});
    http.route("/partner-ip", Reply{200, kPartnerOwnIP});
    http.route("/big", Reply{200, std::string(256 * 1024, 'x')});
  }
  std::string exitURL() const { return http.url("/exit"); }
  FakeHttpServer http;
};

// Options shared by every service of a test: nothing reaches the internet,
// the camera is never looked for, and the settings live in a folder of
// their own.
inline Options baseOptions(const Internet& net, const TempDir& configDir, TestClock& clock,
                           const std::string& ownIPPath) {
  Options o;
  o.ConfigDir = configDir.str();
  o.PublicURL = "";
  o.ExitIPURLs = {net.exitURL()};
  o.PublicIPURLs = {net.http.url(ownIPPath)};
  o.StartQuick = QuickStarter{};
  o.DetectCamera = [] { return device::CameraInfo{}; };
  o.Now = clock.fn();
  o.ProbePorts = {1};
  return o;
}

// Saves the relay choice before a service reads it.
inline void saveRelayChoice(const TempDir& dir, std::string_view mode, std::string url = {}) {
  auto ok = config::Save(dir.str(), config::Config{std::string(mode), std::move(url)});
  if (!ok) throw std::runtime_error("save settings: " + ok.error().message());
}

// What the session looks like now, or an empty optional.
inline std::string netState(const Service& s) {
  auto v = s.GetSession();
  return v ? v->Network.State : std::string();
}
inline std::optional<room::State> roomState(const Service& s) {
  auto v = s.GetSession();
  if (!v) return std::nullopt;
  return v->Session.state;
}

}  // namespace veloway::service::testing
