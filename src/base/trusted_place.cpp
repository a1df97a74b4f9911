/*
 * Decides from ownership and permission bits whether a folder or program file is acceptable, and
 * reports the first check that fails. A program passes only if its folder does, so
 * checkTrustedProgram runs checkTrustedFolder first and then examines the file. Both finish in
 * checkOwnerAndMode, which accepts the effective user or root as owner.
 */
#include "base/trusted_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/child_process.hpp"

namespace veloway {

namespace {

bool ownerTrusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

Status checkOwnerAndMode(const struct stat& st, const std::string& path, std::string_view what) {
  const std::string name = std::string(what) + " " + path;
  if (!ownerTrusted(st.st_uid)) {
    return fail(name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(name + " is writable by other users");
  return {};
}

}  // namespace

Status checkTrustedFolder(const std::string& path, std::string_view what, bool tighten) {
  const std::string name = std::string(what) + " " + path;
  struct stat link{};
  // lstat sees a link itself, while the stat further down follows it to the folder, so both owners
  // are checked.
  if (::lstat(path.c_str(), &link) != 0) return fail(errnoError(name, errno));
  // A link is only as trustworthy as whoever could have put it there.
  if (S_ISLNK(link.st_mode) && !ownerTrusted(link.st_uid)) {
    return fail(name + " is a link that belongs to another user (uid " + std::to_string(link.st_uid) + ")");
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError(name, errno));
  if (!S_ISDIR(st.st_mode)) return fail(name + " is not a folder");
  if (tighten && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Clears just the two write bits and keeps the other mode bits: 0775 becomes 0755.
    if (::chmod(path.c_str(), (st.st_mode & 07777) & ~(S_IWGRP | S_IWOTH)) != 0) {
      return fail(errnoError(name + " is writable by other users and could not be changed", errno));
    }
    // Read again so that the final check judges the mode now on disk, not the one from before
    // chmod.
    if (::stat(path.c_str(), &st) != 0) return fail(errnoError(name, errno));
  }
  return checkOwnerAndMode(st, path, what);
}

Status checkTrustedProgram(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "tool" has an empty parent path, which stands for the current folder.
  if (auto ok = checkTrustedFolder(folder.empty() ? "." : folder, "program folder", false); !ok) return ok;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(errnoError(path, errno));
  if (!S_ISREG(st.st_mode)) return fail("program " + path + " is not a regular file");
  return checkOwnerAndMode(st, path, "program");
}

}  // namespace veloway
