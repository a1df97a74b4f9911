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

#include "support/files.hpp"
#include "support/thread_count.hpp"

namespace veloway::quicktunnel::testsupport {

namespace fs = std::filesystem;

using veloway::testsupport::EnvOverride;
using veloway::testsupport::readFile;
using veloway::testsupport::splitNul;
using veloway::testsupport::threadCount;
using veloway::testsupport::waitUntil;
using veloway::testsupport::writeFile;

// A scratch folder named after these tests.
class ScratchDir : public veloway::testsupport::ScratchDir {
 public:
  ScratchDir() : veloway::testsupport::ScratchDir("veloway-quicktunnel-test-") {}
};

// An executable file, with the folders it needs.
inline void writeExecutable(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  veloway::testsupport::writeExecutable(p, text);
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
