// Blocking loopback helpers for the data-plane tests: plain POSIX sockets on
// 127.0.0.1 with receive/send time limits so that a fault fails a test
// instead of hanging it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veloway::tunnel::testing {

// A connected socket that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port; an invalid Fd when refused.
Fd connectLoopback(uint16_t port);
// Writes everything; false on error.
bool writeAll(int fd, const std::string& data);
// Reads exactly n bytes; fewer when the stream ends, fails or times out.
std::string readExact(int fd, size_t n);
// Reads until the stream ends (or fails); true when it ended by EOF/reset
// rather than by the time limit.
bool readUntilEnd(int fd, std::string* out = nullptr);
// Sets the per-call time limit of blocking reads and writes.
void setIoLimit(int fd, int milliseconds);

// A port that was free a moment ago.
uint16_t freePort();
// Open descriptors of this process.
int openFdCount();
// Each open descriptor and what it refers to, a line each (for failure
// messages about descriptors left open).
std::string openFdList();
// Random bytes (not cryptographic) for payloads.
std::string pattern(size_t n, unsigned seed);

// A TCP server on 127.0.0.1 that runs `handler` on a thread per connection.
class TestServer {
 public:
  explicit TestServer(std::function<void(Fd)> handler);
  ~TestServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  std::function<void(Fd)> handler_;
  Fd ln_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// An echo service.
void echo(Fd c);

// A download without end: sends patterned 64 KiB chunks until a write
// fails, then sets `cut` (the connection was closed from the other side).
std::function<void(Fd)> endlessSender(std::atomic<bool>& cut, unsigned seed);

// microsocks on a free loopback port, killed on destruction.
class Microsocks {
 public:
  Microsocks();
  ~Microsocks();
  bool ok() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Greets a SOCKS5 proxy without authentication and asks it to connect to
// 127.0.0.1:targetPort; the greeting goes out as soon as the connection is
// open. Returns the
// connection after a successful reply, otherwise an invalid Fd.
Fd socksConnect(uint16_t proxyPort, uint16_t targetPort);

// The process listening on 127.0.0.1:port (found through its socket), 0
// when none is seen; and a process's resident memory in bytes, -1 when it
// cannot be read.
pid_t listenerPid(uint16_t port);
int64_t residentBytes(pid_t pid);

// Polls cond every 10 ms for up to `ms`.
bool eventually(const std::function<bool()>& cond, int ms = 5000);

// `streams` clients in parallel, each through its own SOCKS5 connection to
// 127.0.0.1:targetPort (an echo service): each writes `bytes` of its own
// pattern while reading them back; how many got exactly their bytes back.
int echoThrough(uint16_t socksPort, uint16_t targetPort, int streams, size_t bytes);

// Records the waits a back-off hook was asked for and answers each with a
// short one, so that retry tests see the planned schedule without waiting it.
template <class Duration>
class WaitLog {
 public:
  std::function<Duration(Duration)> hook(Duration actual) {
    return [this, actual](Duration planned) {
      std::lock_guard lock(mu_);
      waits_.push_back(planned);
      return actual;
    };
  }
  std::vector<Duration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<Duration> waits_;
};

}  // namespace veloway::tunnel::testing
