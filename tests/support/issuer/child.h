// A program a test runs beside itself: its standard output read line by line through a pipe,
// its standard error kept in a file, and a stop by SIGTERM whose exit status the test checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testsupport {

class Child {
 public:
  // Starts argv[0] (found on PATH) with the environment of this process; standard error goes
  // to errPath. Empty when it cannot be started.
  static std::unique_ptr<Child> Start(const std::vector<std::string>& argv, const std::string& errPath);
  ~Child();

  // The next line of standard output (without its line feed), or nothing when none came in time
  // or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds within);
  // Sends SIGTERM and waits up to `within`: the exit status, or -1 if it had to be killed (or
  // ended by a signal).
  int stop(std::chrono::milliseconds within);
  // What it wrote on standard error so far.
  std::string errors() const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string errPath_, buffered_;
};

}  // namespace vesk::testsupport
