// A stand-in for Chrome in tests. It writes what it was given into the folder
// named by FAKE_CHROME_RECORD, then behaves as FAKE_CHROME_MODE says:
//   hang     (default) wait until killed
//   exit     end at once, like a user quitting the browser
//   helper   start a helper process with the same command line (as Chrome's
//            renderers have), then wait until killed
//   disguise replace its own command line, so that nothing matching the
//            profile argument is left, then wait until killed
// Files written: args and env (NUL-separated), fds ("<fd> <target>" lines),
// helper_pid, and pid last, so a test that sees pid sees everything.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string recordDir;

void writeFile(const std::string& name, const std::string& data) {
  if (recordDir.empty()) return;
  const std::string tmp = recordDir + "/." + name + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), (recordDir + "/" + name).c_str());
  }
}

std::string openDescriptors() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + " " + std::string(target, n > 0 ? n : 0) + "\n";
  }
  closedir(d);
  return out;
}

[[noreturn]] void waitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive a test that forgot us.
  alarm(60);
  if (argc == 2 && std::strcmp(argv[1], "disguised") == 0) waitForever();

  if (const char* r = std::getenv("FAKE_CHROME_RECORD")) recordDir = r;
  const char* modeEnv = std::getenv("FAKE_CHROME_MODE");
  const std::string mode = modeEnv != nullptr ? modeEnv : "hang";

  std::string args;
  for (int i = 1; i < argc; ++i) args.append(argv[i]).push_back('\0');
  writeFile("args", args);
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env.append(*e).push_back('\0');
  writeFile("env", env);
  writeFile("fds", openDescriptors());

  if (mode == "helper") {
    const pid_t helper = fork();
    if (helper == 0) {
      alarm(60);
      waitForever();
    }
    writeFile("helper_pid", std::to_string(helper));
  }
  writeFile("pid", std::to_string(getpid()));

  if (mode == "exit") return 0;
  if (mode == "disguise") {
    char self[] = "/proc/self/exe";
    char disguised[] = "disguised";
    char* const next[] = {self, disguised, nullptr};
    execv(self, next);
  }
  waitForever();
}
