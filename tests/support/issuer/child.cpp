/*
 * Runs a program through fork and exec, with its standard output on a pipe and its standard error
 * in a file. Bytes read from the pipe gather in a buffer that lives between calls, so whatever
 * follows a line feed waits for the next read. Stopping reaps the process and clears the pid,
 * which tells the destructor that only the pipe is left to close.
 */
#include "issuer/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::testsupport {

std::unique_ptr<Child> Child::Start(const std::vector<std::string>& argv, const std::string& errPath) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) return nullptr;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(err, 2);
    close(fds[0]);
    close(fds[1]);
    execvp(args[0], args.data());
    // The parent returns a Child even when exec fails, so the failure shows as output that ends at
    // once and exit status 127. _exit skips the exit handlers and stream buffers copied from the
    // test process.
    _exit(127);
  }
  // If the parent kept its write end open, read would never report the end of the output.
  close(fds[1]);
  close(err);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->out_ = fds[0];
  c->errPath_ = errPath;
  return c;
}

Child::~Child() {
  if (pid_ > 0) (void)stop(std::chrono::seconds(5));
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout, or a poll interrupted by a signal, goes back to the clock check above.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

int Child::stop(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::errors() const {
  std::ifstream in(errPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vesk::testsupport
