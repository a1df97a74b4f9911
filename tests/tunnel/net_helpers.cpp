#include "tunnel/net_helpers.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace veloway::tunnel::testing {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor in reset() and then take back -1.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

void setIoLimit(int fd, int milliseconds) {
  // The microsecond part must stay below one million, hence the split: 1500 ms becomes 1 s and
  // 500000 us.
  timeval tv{milliseconds / 1000, (milliseconds % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd connectLoopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(port);
  // A failed socket() ends here too, since connecting -1 fails. The local Fd closes whatever was
  // opened.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  setIoLimit(fd.get(), 10000);
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
    // the whole test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string readExact(int fd, size_t n) {
  std::string out(n, '\0');
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, out.data() + off, n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    // End of stream, an error and the time limit all stop the loop; the resize below then cuts the
    // unused zero fill, so the length tells how much came.
    if (r <= 0) break;
    off += static_cast<size_t>(r);
  }
  out.resize(off);
  return out;
}

bool readUntilEnd(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return true;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (out != nullptr) out->append(buf, static_cast<size_t>(r));
  }
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
// closes on return, so nothing reserves the port for the caller.
uint16_t freePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

namespace {
// For "socket:[INODE]", the TCP connection's ends and state as the kernel
// lists them (hex address:port), or "" for anything else.
std::string tcpEnds(const std::string& what) {
  if (!what.starts_with("socket:[")) return "";
  // Drops the 8 characters before the inode and the closing bracket: "socket:[12345]" has 14
  // characters, so 14 - 9 = 5 are kept.
  const std::string inode = what.substr(8, what.size() - 9);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, node;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    if (node == inode) return " tcp " + local + " " + remote + " state " + state;
  }
  return "";
}
}  // namespace

std::string openFdList() {
  std::string list;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return list;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, so its return value gives the length; targets beyond 255 bytes
    // are cut.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    list += std::string(e->d_name) + " -> " + what + tcpEnds(what) + "\n";
  }
  ::closedir(d);
  return list;
}

// The same size and seed give the same bytes again, so a test can rebuild a payload to compare.
std::string pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TestServer::TestServer(std::function<void(Fd)> handler) : handler_(std::move(handler)) {
  ln_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(ln_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  ::bind(ln_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ln_.get(), 128);
  socklen_t len = sizeof a;
  ::getsockname(ln_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern one call or one connection, so accepting goes on. Other errors
        // end the thread, which is how the destructor's shutdown stops it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (stopping_) {
        ::close(c);
        return;
      }
      // Counted before the handler starts, so a client that has received an answer finds itself
      // included in accepted().
      ++accepted_;
      setIoLimit(c, 10000);
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, c] { handler_(Fd(c)); });
    }
  });
}

// The order matters: the flag is set first, shutdown wakes the blocked accept, and joining the
// acceptor ensures no thread is added while the handlers are joined. Destruction waits for every
// handler to return.
TestServer::~TestServer() {
  stopping_ = true;
  ::shutdown(ln_.get(), SHUT_RDWR);
  acceptor_.join();
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.join();
}

// Reads and writes on threads of their own. An echo that stopped reading
// while its write waits deadlocks against a proxy that copies both ways in
// one loop with blocking writes (microsocks does) once both directions are
// full: each side then waits for the other to read.
void echo(Fd c) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  bool ended = false;
  std::thread writer([&] {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !pending.empty() || ended; });
        // An end with chunks still queued does not stop the writer; it leaves only once the queue
        // is empty, so bytes received before the end are still echoed.
        if (pending.empty()) return;
        chunk = std::move(pending.front());
        pending.pop_front();
      }
      if (!writeAll(c.get(), chunk)) return;
    }
  });
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(c.get(), buf, sizeof buf, 0);
    if (r <= 0) break;
    std::lock_guard lock(mu);
    pending.emplace_back(buf, static_cast<size_t>(r));
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_one();
  // The writer uses this function's locals and c by reference, so it must finish before they go
  // away.
  writer.join();
}

Microsocks::Microsocks() {
  port_ = freePort();
  std::string p = std::to_string(port_);
  const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr};
  pid_t pid = -1;
  // It logs every connection on standard output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "microsocks", &quiet, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return;
  pid_ = pid;
  // A successful spawn does not mean the proxy is listening yet, so connections are tried until
  // one succeeds. If none does in time, the child is killed and reaped, and ok() stays false.
  if (!eventually([&] { return static_cast<bool>(connectLoopback(port_)); })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

Microsocks::~Microsocks() {
  // Besides skipping a proxy that never started, this keeps -1 away from kill, which would signal
  // every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

Fd socksConnect(uint16_t proxyPort, uint16_t targetPort) {
  Fd fd = connectLoopback(proxyPort);
  if (!fd) return Fd();
  // The explicit lengths keep the zero bytes, at which a plain C string would end.
  std::string hello("\x05\x01\x00", 3);
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes high byte first: 8080 is 0x1f90, sent as 1f then 90.
  request.push_back(static_cast<char>(targetPort >> 8));
  request.push_back(static_cast<char>(targetPort & 0xff));
  // microsocks reads the request only after answering the greeting.
  if (!writeAll(fd.get(), hello)) return Fd();
  if (readExact(fd.get(), 2) != std::string("\x05\x00", 2)) return Fd();
  if (!writeAll(fd.get(), request)) return Fd();
  // A reply with an IPv4 address is 4 + 4 + 2 = 10 bytes. Reading exactly that many leaves the
  // target's first bytes for the caller.
  std::string reply = readExact(fd.get(), 10);
  if (reply.size() != 10 || reply[0] != 5 || reply[1] != 0) return Fd();
  return fd;
}

std::function<void(Fd)> endlessSender(std::atomic<bool>& cut, unsigned seed) {
  // cut is held by reference and must outlive the handler's thread.
  return [&cut, seed](Fd conn) {
    const std::string chunk = pattern(64 << 10, seed);
    while (writeAll(conn.get(), chunk)) {
    }
    cut = true;
  };
}

int echoThrough(uint16_t socksPort, uint16_t targetPort, int streams, size_t bytes) {
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < streams; ++i) {
    clients.emplace_back([&, i] {
      Fd conn = socksConnect(socksPort, targetPort);
      if (!conn) return;
      // Each stream gets its own seed, so bytes that strayed between connections show up as a
      // mismatch.
      const std::string data = pattern(bytes, static_cast<unsigned>(i + 1));
      // Writing needs its own thread: with large payloads the echoed bytes would fill the buffers
      // and block both sides if nobody read meanwhile.
      std::thread writer([&] { writeAll(conn.get(), data); });
      std::string back = readExact(conn.get(), data.size());
      writer.join();
      if (back == data) ++good;
    });
  }
  for (auto& t : clients) t.join();
  return good.load();
}

bool eventually(const std::function<bool()>& cond, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The condition is checked before the deadline, so it runs at least once even with ms at 0,
    // and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace veloway::tunnel::testing

namespace veloway::tunnel::testing {

pid_t listenerPid(uint16_t port) {
  // The listening socket's inode, from the kernel's socket tables.
  std::set<std::string> inodes;
  // An IPv6 socket that also takes IPv4 connections is listed only in the second table.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket. The port is the hex after the last colon, so
      // "0100007F:1F90" matches 8080; the address is not compared.
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  if (inodes.empty()) return 0;
  std::error_code ec;
  for (auto proc = std::filesystem::directory_iterator("/proc", ec); !ec && proc != std::filesystem::directory_iterator();
       proc.increment(ec)) {
    const std::string name = proc->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Errors inside one process's directory get their own code, so a process that has exited or
    // may not be read is skipped without ending the outer scan.
    std::error_code fdEc;
    for (auto fd = std::filesystem::directory_iterator(proc->path() / "fd", fdEc);
         !fdEc && fd != std::filesystem::directory_iterator(); fd.increment(fdEc)) {
      std::error_code linkEc;
      // A failed read_symlink yields an empty path, which is never in the set. Where processes
      // share the socket, the first one found is returned.
      if (inodes.contains(std::filesystem::read_symlink(fd->path(), linkEc).string())) return std::stoi(name);
    }
  }
  return 0;
}

int64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value follows the 6 characters of the label and is in kB: "VmRSS: 2048 kB" gives 2048 *
    // 1024 = 2097152.
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

}  // namespace veloway::tunnel::testing
