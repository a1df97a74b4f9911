#include "base/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace veloway {

namespace {

// RAII owners of the posix_spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t v;
  SpawnActions() { posix_spawn_file_actions_init(&v); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&v); }
};

struct SpawnAttrs {
  posix_spawnattr_t v;
  SpawnAttrs() { posix_spawnattr_init(&v); }
  ~SpawnAttrs() { posix_spawnattr_destroy(&v); }
};

}  // namespace

Error errnoError(const std::string& what, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(what + ": " + reason);
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.v, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.v, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) {
    rc = options.stderrFd >= 0 ? posix_spawn_file_actions_adddup2(&actions.v, options.stderrFd, 2)
                               : posix_spawn_file_actions_adddup2(&actions.v, 1, 2);
  }
  // Sockets and files of this process (the tunnel's listener among them) are
  // none of the child's business, whether or not they were opened close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.v, 3);
  if (rc != 0) return fail(errnoError(program, rc));

  // A signal this process ignores or blocks (SIGPIPE, for one) would
  // otherwise stay ignored or blocked in the child.
  SpawnAttrs attrs;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs.v, &none);
  posix_spawnattr_setsigdefault(&attrs.v, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    posix_spawnattr_setpgroup(&attrs.v, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attrs.v, flags);

  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* childEnv = options.env ? envp.data() : environ;

  const std::string path = findProgram(program);
  if (path.empty()) return fail(errnoError(program, ENOENT));
  pid_t pid = 0;
  rc = posix_spawn(&pid, path.c_str(), &actions.v, &attrs.v, argv.data(), childEnv);
  if (rc != 0) return fail(errnoError(program, rc));
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, options.ownGroup));
}

void ChildProcess::Wait() {
  // Wait without reaping first, so that Signal never races a recycled pid:
  // the pid stays ours until the reap below, done under the lock.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;  // ECHILD: reaped elsewhere; nothing left to wait for
  }
  std::lock_guard lock(mu_);
  if (reaped_) return;
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(group_ ? -pid_ : pid_, sig);
}

std::string lookPath(std::string_view name, std::string_view pathVar) {
  for (;;) {
    const size_t colon = pathVar.find(':');
    const std::string_view dir = pathVar.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return {};
    pathVar.remove_prefix(colon + 1);
  }
}

std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return {};
  const char* path = std::getenv("PATH");
  return lookPath(program, path != nullptr ? path : "/usr/bin:/bin");
}

void runToEnd(const std::string& program, const std::vector<std::string>& args) {
  if (auto child = ChildProcess::Spawn(program, args)) (*child)->Wait();
}

}  // namespace veloway
