/*
 * Starts dev.sh on a free loopback port, finds the workerd process beneath it, and then gives
 * tests readings from that process's /proc entries and requests to its endpoint. The constructor
 * sets the pid and endpoint the other methods depend on, so ok() must hold before they are used.
 * The room steps build on each other: create() supplies the key and host token, active() adds the
 * partner token and the approval, and accept() waits for an announcement on a link from control().
 */
#include "worker_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace relayprogram {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The dev.sh of this tree, unless VELOWAY_WORKER_DEV_SH names another
// (another checkout's Worker, to compare).
std::string devScript() {
  const char* other = std::getenv("VELOWAY_WORKER_DEV_SH");
  return other != nullptr && *other != '\0' ? other : VELOWAY_WORKER_DEV_SH;
}

uint16_t freePort() {
  // Binding port 0 lets the kernel pick an unused port. The acceptor closes on return, so dev.sh
  // can bind the number itself.
  relaytest::asio::io_context io;
  relaytest::tcp::acceptor a(io, relaytest::loopback(0));
  return a.local_endpoint().port();
}

// Reads to end of file without asking for a size, since /proc files report a size of 0. A file
// that can't be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The workerd process among the children of dev.sh.
pid_t workerdChildOf(pid_t dev) {
  const std::string p = std::to_string(dev);
  std::istringstream children(readFile("/proc/" + p + "/task/" + p + "/children"));
  for (pid_t c; children >> c;) {
    if (readFile("/proc/" + std::to_string(c) + "/comm").starts_with("workerd")) return c;
  }
  return -1;
}

}  // namespace

WorkerRelay::WorkerRelay(const std::string& timing) {
  // Its own log goes to a file: a pipe nobody reads could stall workerd.
  const std::string err = (fs::temp_directory_path() / ("worker-relay-" + std::to_string(getpid()) + ".log")).string();
  // Each attempt takes a new port, so one lost to another process between freePort() and dev.sh
  // costs only a retry.
  for (int attempt = 0; attempt < 3 && workerd_ <= 0; attempt++) {
    const std::string port = std::to_string(freePort());
    // The words after the shell command become $0 to $3: dev.sh, timing, port and log file. exec
    // keeps the shell's pid for dev.sh, so workerdChildOf() can look for direct children of that
    // pid.
    dev_ = std::make_unique<Child>(
        "/bin/sh", std::vector<std::string>{"-c", "VELOWAY_RELAY_TEST_TIMING=\"$1\" exec \"$0\" \"$2\" 2>\"$3\"",
                                            devScript(), timing, port, err});
    auto line = dev_->readLine(300s);  // a first run installs workerd
    if (!line || *line != "listening on http://127.0.0.1:" + port) {
      // Read now, because the next attempt's 2> truncates the log.
      error_ = readFile(err);
      continue;
    }
    ep_ = relaytest::onLoopback(static_cast<uint16_t>(std::stoi(port)));
    workerd_ = workerdChildOf(dev_->pid());
    if (workerd_ <= 0) error_ = "no workerd process under dev.sh";
  }
  std::error_code ec;
  fs::remove(err, ec);
}

int64_t WorkerRelay::rss() const {
  std::istringstream status(readFile("/proc/" + std::to_string(workerd_) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The kernel reports kB: "VmRSS: 2048 kB" yields 2097152 bytes.
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

int WorkerRelay::descriptors() const {
  std::error_code ec;
  int n = 0;
  // The error code ends the loop instead of throwing when the process goes away; a folder that
  // can't be opened counts as 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(workerd_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

std::chrono::milliseconds WorkerRelay::cpu() const {
  // Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses.
  const std::string stat = readFile("/proc/" + std::to_string(workerd_) + "/stat");
  // The name may itself hold a ')', so the last one is the boundary. Two characters on is field 3,
  // and the loop skips fields 3 to 13.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; i++) rest >> field;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  // At 100 ticks a second, utime 150 and stime 50 give 2000 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

std::string WorkerRelay::storageDir() const {
  // dev.sh names it on workerd's command line: --directory-path NAME=DIR.
  const std::string cmdline = readFile("/proc/" + std::to_string(workerd_) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < args.size(); i++) {
    // Without a '=', npos + 1 wraps to 0 and the whole argument is returned.
    if (args[i] == "--directory-path") return args[i + 1].substr(args[i + 1].find('=') + 1);
  }
  return "";
}

relaytest::Resp WorkerRelay::post(const std::string& path, const std::string& body,
                                  const relaytest::Headers& h) const {
  return relaytest::request(ep_, relaytest::http::verb::post, path, body, h);
}

relaytest::Resp WorkerRelay::get(const std::string& target, const relaytest::Headers& h) const {
  return relaytest::request(ep_, relaytest::http::verb::get, target, "", h);
}

WorkerRelay::Room WorkerRelay::create(const std::string& requestId) const {
  // requestId goes into the JSON unescaped, so it must hold no quotes or backslashes.
  auto c = post("/api/v1/rooms/create", R"({"requestId":")" + requestId + "\"}");
  if (c.status != 200) return {};
  auto j = c.json();
  return {j["roomKey"].get<std::string>(), j["token"].get<std::string>(), ""};
}

WorkerRelay::Room WorkerRelay::active() const {
  Room r = create();
  if (r.key.empty()) return r;
  auto j = post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":")" + r.key + "\"}");
  if (j.status != 200) return {};
  r.partner = j.json()["token"].get<std::string>();
  if (post("/api/v1/rooms/approve", R"({"roomKey":")" + r.key + "\"}", relaytest::auth(r.host)).status != 200) return {};
  return r;
}

std::unique_ptr<relaytest::WsClient> WorkerRelay::control(const Room& r) const {
  return std::make_unique<relaytest::WsClient>(ep_, "/ws/relay/provider?key=" + r.key, relaytest::auth(r.host));
}

std::unique_ptr<relaytest::WsClient> WorkerRelay::connect(const Room& r) const {
  return std::make_unique<relaytest::WsClient>(ep_, "/ws/relay/connect?key=" + r.key, relaytest::auth(r.partner));
}

std::unique_ptr<relaytest::WsClient> WorkerRelay::accept(const Room& r, relaytest::WsClient& control) const {
  auto announced = control.read(10s);
  if (!announced) return nullptr;
  // Parsing without exceptions turns malformed text into a discarded value, which the object test
  // rejects.
  auto j = veloway::Json::parse(*announced, nullptr, false);
  if (!j.is_object() || !j.contains("stream") || !j["stream"].is_string()) return nullptr;
  return std::make_unique<relaytest::WsClient>(
      ep_, "/ws/relay/accept?key=" + r.key + "&id=" + j["stream"].get<std::string>(), relaytest::auth(r.host));
}

// dev.sh is asked to stop, so that it removes its storage folder too.
WorkerRelay::~WorkerRelay() {
  if (dev_ && dev_->ok()) {
    kill(dev_->pid(), SIGTERM);
    dev_->waitExit(10s);
  }
}

}  // namespace relayprogram
