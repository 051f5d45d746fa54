/*
 * Runs a command line through the system shell with its two streams sent to temporary files, which
 * are read back and removed.
 */
#include "db/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vesk::testsupport {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

}  // namespace

Outcome runShell(const std::string& commandLine) {
  static std::atomic<int> n{0};
  // The process id and a counter keep the files of parallel test processes and threads apart.
  const std::string base = testing::TempDir() + "run-" + std::to_string(getpid()) + "-" + std::to_string(n++);
  // The parentheses make the redirections cover the whole line: in "a; b" the output of both is
  // captured.
  int rc = std::system(("(" + commandLine + ") >" + base + ".out 2>" + base + ".err").c_str());
  Outcome o{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(base + ".out"), slurp(base + ".err")};
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  return o;
}

std::string shellQuote(const std::string& word) {
  std::string q = "'";
  // A single quote closes the word, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace vesk::testsupport
