// Helpers for the quick-tunnel tests: scratch folders, a fake cloudflared
// written as a shell script, and checks that nothing was left running.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veloway::quicktunnel::testsupport {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/veloway-quicktunnel-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `done` for up to ten seconds.
inline bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

inline void writeExecutable(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  writeFile(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

inline std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// A stand-in for cloudflared: records its pid, arguments, environment and
// launch count in `recordDir`, then runs `body` (shell commands; standard
// error is the log that is read). Bodies that wait should `exec sleep` so the
// killed process is the sleeping one.
inline std::string fakeCloudflared(const fs::path& recordDir, const std::string& body) {
  const std::string d = recordDir.string();
  return "#!/bin/sh\n"
         "echo $$ > '" + d + "/pid.tmp' && mv '" + d + "/pid.tmp' '" + d + "/pid'\n"
         "echo launch >> '" + d + "/launches'\n"
         "printf '%s\\n' \"$@\" > '" + d + "/args'\n"
         "cat /proc/$$/environ > '" + d + "/env.'$(wc -l < '" + d + "/launches' | tr -d ' ')\n" +
         body + "\n";
}

inline int launches(const fs::path& recordDir) {
  auto s = readFile(recordDir / "launches");
  if (!s) return 0;
  int n = 0;
  for (char c : *s) n += c == '\n';
  return n;
}

// True when the process no longer exists at all (ended and reaped).
inline bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline std::optional<pid_t> recordedPid(const fs::path& recordDir) {
  auto s = readFile(recordDir / "pid");
  if (!s || s->empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(*s));
}

// Threads of this process: each test must end with as many as it began with.
inline int threadCount() {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

inline bool portAccepts(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// The port of "http://127.0.0.1:<port>".
inline uint16_t portOf(const std::string& url) {
  return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

}  // namespace veloway::quicktunnel::testsupport
