// A second local user for tests of what another user of the same computer
// can do: played with setpriv where the tests run as root; tests that need
// one skip themselves elsewhere.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veloway::testsupport {

// "nobody" on Debian: owns nothing of the tests'.
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

inline bool canPlayOtherUser() { return ::geteuid() == 0 && std::filesystem::exists(kSetpriv); }

// setpriv's arguments that run `program` with `args` as the other user.
inline std::vector<std::string> asOtherUser(const std::string& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> out = {"--reuid", std::to_string(kOtherUid), "--regid", std::to_string(kOtherGid),
                                  "--clear-groups", "--", program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace veloway::testsupport
