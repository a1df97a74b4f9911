/*
 * Spawns a program with its output on a private pipe, reads that pipe to end-of-file, then reaps
 * the child and turns its wait status into a result. Draining comes before waiting, since a child
 * blocked on a full pipe would never exit.
 */
#include "device/run_program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/pipe.hpp"

extern char** environ;

namespace veloway::device {

namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

Result<std::string> runProgram(const std::vector<std::string>& argv, std::size_t maxOutput) {
  if (argv.empty()) return fail("no program to run");
  const std::string name = argv[0];

  int fds[2];
  if (auto ok = openPrivatePipe(fds); !ok) return fail(ok.error().wrap("run " + name));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it stays open in the started
  // program.
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, args.data(), environ);
  // The parent's write end must be closed before reading, or end-of-file would never arrive.
  close(fds[1]);
  // posix_spawnp returns the error number itself, so rc is reported rather than errno.
  if (rc != 0) {
    close(fds[0]);
    return fail("run " + name + ": " + std::strerror(rc));
  }

  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With maxOutput 5000, a first read of 4096 bytes is kept whole and a second adds 904; after
    // that keep is 0.
    const auto keep = std::min(static_cast<std::size_t>(n), maxOutput - out.size());
    out.append(buf, keep);
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("run " + name + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFSIGNALED(status)) return fail(name + ": signal " + std::to_string(WTERMSIG(status)));
  return fail(name + ": exit status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace veloway::device
