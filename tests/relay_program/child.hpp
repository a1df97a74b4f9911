// A program started without a shell, its standard output and error on pipes,
// for tests that drive a built binary from the outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace relayprogram {

class Child {
 public:
  // Starts program with args; ok() is false when it could not be started.
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();  // kills and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line feed), or none when
  // the output ends or nothing arrives in time.
  std::optional<std::string> readLine(std::chrono::milliseconds wait);
  // The raw wait status once the child has ended, or none if it is still
  // running after `wait`.
  std::optional<int> waitExit(std::chrono::milliseconds wait);
  // Everything the child wrote to standard error until it closed it.
  std::string readAllStderr(std::chrono::milliseconds wait);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuf_;
  std::optional<int> status_;
};

}  // namespace relayprogram
