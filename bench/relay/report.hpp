// The benchmark's output: one tab-separated "RESULT name value" line per
// figure, read by run.sh.
#pragma once

#include <cstdio>
#include <string>

namespace relaybench {

inline void report(const std::string& name, const std::string& value) {
  std::printf("RESULT\t%s\t%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

}  // namespace relaybench
