/*
 * Runs the built tessik program as a child process for the tests. Child starts it with its output
 * going to two files in its own TempDir, and waitForOutput and wait read those files back. Files,
 * unlike pipes, never fill up and stall the child while nobody reads. pid_ holds the process until
 * wait has reaped it and is -1 from then on, which tells the destructor that nothing is left to
 * kill.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tessik::testing {
namespace {

// A file that cannot be opened reads as empty text.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so it needs a string it may change.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessik-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  return file;
}

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{TESSIK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    // The bare "PG" covers libpq's variables such as PGHOST, so the settings of whoever runs the
    // tests cannot steer the child. A test can still set them through env, which is added
    // afterwards.
    if (entry.starts_with("GRANTS=") || entry.starts_with("VESK_PROVISION_POSTGRES=") || entry.starts_with("PG"))
      continue;
    envp.emplace_back(entry);
  }
  for (const auto& [key, value] : env) envp.push_back(key + "=" + value);

  // The pointers borrow from the strings, so argv and envp must stay unchanged until posix_spawn
  // has returned.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argp = pointers(argv);
  auto envpp = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (files_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (files_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Returns the error number itself instead of setting errno, and takes argp[0] as a path without
  // searching PATH.
  int failed = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envpp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  // Without this check a reaped child's -1 would go to kill, which reads it as every process it
  // may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::waitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  // The file is read before the clock is checked, so the text is looked for at least once even
  // with a limit of zero.
  while (slurp(files_.path() / "out").find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Child::signal(int signal) const { kill(pid_, signal); }

Outcome Child::wait(std::chrono::milliseconds limit) {
  Outcome outcome;
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A child ended by a signal has no exit status, so the outcome keeps its -1.
      if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read only after the child has been reaped, when its output is complete.
  outcome.out = slurp(files_.path() / "out");
  outcome.err = slurp(files_.path() / "err");
  return outcome;
}

Outcome runTessik(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Child child(args, env);
  return child.wait();
}

}  // namespace tessik::testing
