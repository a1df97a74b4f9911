/*
 * Sums CPU time and resident memory over a watched process, and over its descendants if asked, by
 * reading /proc. A text argument is parsed into the process to watch, and each sample then lists
 * the processes afresh, so children started later are counted. CPU time is a running total, so a
 * load figure needs the difference of two samples.
 */
#include "proc_stats.hpp"

#include <charconv>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace benchlib {

namespace {

struct Stat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;
};

// /proc/<pid>/stat: the command name may hold spaces, so fields are counted
// from the closing parenthesis.
bool readStat(pid_t pid, Stat& out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  // Skips the parenthesis and the space: "7 (a b) S 1" leaves "S 1", so the first field read is
  // number 3.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 is the state; ppid is field 4, utime 14, stime 15.
  for (int i = 3; i <= 15 && (rest >> field); ++i) {
    if (i == 4) out.ppid = static_cast<pid_t>(std::stol(field));
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  out.ticks = utime + stime;
  return true;
}

double readRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  // Kernel threads and zombies have no such line and count as zero.
  return 0;
}

std::vector<pid_t> withDescendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = 0;
      auto name = std::string_view(e->d_name);
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // Skips entries that are not wholly a number, such as "self".
      if (ec != std::errc() || p != name.data() + name.size()) continue;
      Stat st;
      if (readStat(pid, st)) parent[pid] = st.ppid;
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  // Parents are few levels deep (sshd: listener, monitor, session); walk up.
  for (auto [pid, pp] : parent) {
    // With root 100, process 300 under 200 under 100 climbs 300, 200, 100 and is added. The depth
    // limit also ends a loop that reused pids could form during the scan.
    for (int depth = 0; depth < 16 && pp > 1; ++depth) {
      if (pp == root) {
        out.push_back(pid);
        break;
      }
      auto it = parent.find(pp);
      if (it == parent.end()) break;
      pp = it->second;
    }
  }
  return out;
}

}  // namespace

bool parseWatched(const std::string& text, WatchedProcess& out) {
  auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  out.name = text.substr(0, eq);
  std::string num = text.substr(eq + 1);
  // "web=812+" watches 812 with its descendants, "web=812" that process alone.
  out.withChildren = !num.empty() && num.back() == '+';
  if (out.withChildren) num.pop_back();
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), out.pid);
  return ec == std::errc() && p == num.data() + num.size() && out.pid > 0;
}

ProcSample sample(const WatchedProcess& p) {
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcSample s;
  auto pids = p.withChildren ? withDescendants(p.pid) : std::vector<pid_t>{p.pid};
  for (pid_t pid : pids) {
    Stat st;
    // A process may end between listing and reading; it then adds nothing.
    if (!readStat(pid, st)) continue;
    s.cpuSeconds += static_cast<double>(st.ticks) / ticksPerSecond;
    s.rssKiB += readRssKiB(pid);
  }
  return s;
}

}  // namespace benchlib
