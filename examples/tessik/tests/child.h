// Test helpers: a scratch directory, and the built tessik program run as a
// child process with its output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::testing {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes content to name inside the directory and returns the file's path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct Outcome {
  int status = -1;  // exit status; -1 if it did not exit on its own in time
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts tessik with args, in an environment without GRANTS, VESK_PROVISION_POSTGRES
  // and PG* variables, plus env.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Returns true once the standard output holds text, false after limit.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds limit) const;
  void signal(int signal) const;
  // Waits for the exit; after limit the child is killed and the status is -1.
  Outcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  TempDir files_;
  pid_t pid_ = -1;
};

Outcome runTessik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

}  // namespace tessik::testing
