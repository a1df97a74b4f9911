#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/json.hpp"
#include "base/trusted_place.hpp"
#include "config/config.hpp"
#include "config/relay_url.hpp"

namespace veloway::config {
namespace {

namespace fs = std::filesystem;

// "<op> <path>: <reason>", the reason in the lower-case form of the other
// messages users see.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(std::string(op) + " " + path + ": " + reason);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int release() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The whole file when it is a plain file of sane size. O_NONBLOCK keeps a
// FIFO planted in the file's place from hanging start-up.
std::optional<std::string> readSmallFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > MaxConfigFileBytes) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (data.size() > MaxConfigFileBytes) return std::nullopt;
  }
  return data;
}

// Both keys decoded, or none: a key of the wrong type spoils the whole file.
std::optional<Config> decodeConfig(std::string_view text) {
  auto json = parseJson(text);
  if (!json) return std::nullopt;
  Config cfg;
  if (json->is_null()) return cfg;
  auto mode = stringField(*json, "relay_mode");
  auto url = stringField(*json, "custom_worker_url");
  if (!mode || !url) return std::nullopt;
  if (!mode->empty()) cfg.relayMode = *mode;
  cfg.customWorkerURL = *url;
  // Added after the relay keys: a file without it, or with a value this
  // version cannot use, keeps its relay choice and has no limit.
  if (auto it = json->find("limit_bytes_per_second"); it != json->end() && it->is_number_unsigned()) {
    cfg.limitBytesPerSecond = it->get<uint64_t>();
  }
  return cfg;
}

// Creates path and its missing parents with mode 0700.
Status makeDirs(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path.string(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = makeDirs(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path.string(), err));
  }
  // As with the file: owner-only, whatever the umask says.
  if (::chmod(path.c_str(), 0700) != 0) return fail(sysError("chmod", path.string(), errno));
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the data to a new temporary file beside `target`, with a name of its
// own so that saves running at once (in this process or another) never
// share one, and makes it durable before it is renamed into place: a crash
// leaves either the old or the new settings. Returns the file's path.
Result<std::string> writeTemp(const std::string& target, std::string_view data) {
  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp creates the file exclusively (never through a planted link)
  // with mode 0600.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("create temporary file for", target, errno));
  Status st;
  // The umask must not decide who may read the file.
  if (::fchmod(fd.get(), 0600) != 0) st = fail(sysError("chmod", tmp, errno));
  if (st) st = writeAll(fd.get(), data, tmp);
  if (st && ::fsync(fd.get()) != 0) st = fail(sysError("sync", tmp, errno));
  if (st && fd.release() != 0) st = fail(sysError("close", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  return tmp;
}

void syncDir(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

Status checkSettingsFolder(std::string_view folder) {
  return checkTrustedFolder(std::string(folder), "settings folder", true);
}

std::string encodeConfig(const Config& cfg) {
  return "{\n  \"relay_mode\": " + dumpJson(Json(cfg.relayMode)) + ",\n  \"custom_worker_url\": " +
         dumpJson(Json(cfg.customWorkerURL)) + ",\n  \"limit_bytes_per_second\": " +
         std::to_string(cfg.limitBytesPerSecond) + "\n}";
}

Config Load(std::string_view folder) {
  Config cfg;
  if (folder.empty()) return cfg;
  // Settings from a folder that someone else controls are theirs, not the
  // user's (the relay choice among them).
  if (!checkSettingsFolder(folder)) return cfg;
  auto data = readSmallFile((fs::path(folder) / ConfigFileName).string());
  if (!data) return cfg;
  auto decoded = decodeConfig(*data);
  if (!decoded) return cfg;
  cfg = std::move(*decoded);

  if (cfg.relayMode != ModeCustom && cfg.relayMode != ModeQuick) cfg.relayMode = ModePublic;
  auto url = NormalizeRelayURL(cfg.customWorkerURL);
  cfg.customWorkerURL = url ? std::move(*url) : std::string();
  if (cfg.relayMode == ModeCustom && cfg.customWorkerURL.empty()) cfg.relayMode = ModePublic;
  if (cfg.limitBytesPerSecond != 0 &&
      (cfg.limitBytesPerSecond < MinLimitBytesPerSecond || cfg.limitBytesPerSecond > MaxLimitBytesPerSecond)) {
    cfg.limitBytesPerSecond = 0;
  }
  return cfg;
}

Status Save(std::string_view folder, const Config& cfg) {
  if (folder.empty()) return fail(ErrNoSettingsDir);
  fs::path path = (fs::path(folder) / ConfigFileName).lexically_normal();
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = makeDirs(dir); !made) return made;
    if (auto trusted = checkSettingsFolder(dir.string()); !trusted) return trusted;
  }
  std::string target = path.string();
  auto tmp = writeTemp(target, encodeConfig(cfg));
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return fail(sysError("replace", target, err));
  }
  syncDir(dir);
  return {};
}

}  // namespace veloway::config
