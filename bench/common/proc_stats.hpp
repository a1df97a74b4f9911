// CPU time and resident memory of the processes that carry a benchmarked
// path, read from /proc. A watched process may include its descendants (sshd
// serves each connection from forked children).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace benchlib {

struct WatchedProcess {
  std::string name;
  pid_t pid = 0;
  bool withChildren = false;
};

struct ProcSample {
  double cpuSeconds = 0;  // user + system
  double rssKiB = 0;      // VmRSS
};

// "name=pid" or "name=pid+" (with descendants).
bool parseWatched(const std::string& text, WatchedProcess& out);

ProcSample sample(const WatchedProcess& p);

}  // namespace benchlib
