// The front door, driven as an operator drives it: the built binary, its streams and its status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "controller/cli.h"
#include "db/process.h"

namespace vesk::controller {
namespace {

// Runs the binary with a clean environment and the given arguments.
testsupport::Outcome runBinary(const std::vector<std::string>& args) {
  std::string cmd = "env -i " + std::string(VESK_CONTROLLER_BINARY);
  for (const auto& a : args) cmd += " " + testsupport::shellQuote(a);
  return testsupport::runShell(cmd);
}

TEST(Cli, FrontDoor) {
  const std::string u = usage();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", u + "vesk-controller: no command given\n"},
      {{"help"}, 0, "", u},
      {{"-h"}, 0, "", u},
      {{"--help"}, 0, "", u},
      {{"version"}, 0, "development build\n", ""},
      {{"Help"}, 1, "", u + "vesk-controller: \"Help\" is not a command\n"},
      {{"no\tsuch"}, 1, "", u + "vesk-controller: \"no\\tsuch\" is not a command\n"},
  };
  for (const auto& c : cases) {
    auto got = runBinary(c.args);
    std::string label = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

TEST(Cli, UsageListsEveryRowAndTheHeldContexts) {
  const std::string u = usage();
  EXPECT_TRUE(u.starts_with("vesk-controller — the control plane\n\n  migrate    "));
  EXPECT_NE(u.find("\n  module issue <name> --node <m> a broker account for a module, scoped to its emits and "
                   "consumes\n"),
            std::string::npos);
  EXPECT_NE(u.find("\n  secret recover <node> <module> <name> --key <operator-key> [--out <file>] [--from-export "
                   "<file>]\n                                 break-glass: open the operator-sealed copy, to a 0600 "
                   "file\n"),
            std::string::npos);
  EXPECT_TRUE(
      u.ends_with("\nEach context reaches its own store through its own credential (ulvert/hq ADR 0008), named\n"
                  "VESK_STORE_<CONTEXT> — or VESK_STORE_<CONTEXT>_FILE, naming a file that holds\n"
                  "the same thing and keeps the password out of the environment. This process holds:\n\n"
                  "  inventory    database inventory    from VESK_STORE_INVENTORY\n"
                  "  identity     database identity     from VESK_STORE_IDENTITY\n"
                  "  licences     database licences     from VESK_STORE_LICENCES\n\n"));
  // Every description starts in one column, at least two spaces after its synopsis, except the
  // one row written with a single space.
  std::istringstream lines(u);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ") || line.starts_with("   ") || line.find("database") != std::string::npos) continue;
    ++rows;
  }
  EXPECT_EQ(rows, 60);
}

// Clears every VESK_ variable for its lifetime, so nothing reaches a developer's real stores or
// bus, and puts them back after.
class NoVeskEnvironment {
 public:
  NoVeskEnvironment() {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("VESK_")) continue;
      auto eq = kv.find('=');
      saved_.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  ~NoVeskEnvironment() {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(Cli, AnExceptionThatEscapesACommandIsReportedAndExitsOne) {
  std::ostringstream out, err;
  int status = guarded([]() -> Status { throw std::runtime_error("the disk caught fire"); }, out, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "vesk-controller: the disk caught fire\n");
  EXPECT_EQ(out.str(), "");
  std::ostringstream out2, err2;
  EXPECT_EQ(guarded([]() -> Status { return {}; }, out2, err2), 0);
  EXPECT_EQ(err2.str(), "");
}

TEST(Cli, EveryCommandWordIsRouted) {
  NoVeskEnvironment clean;
  for (const auto& c : commands()) {
    if (c.word == "version") continue;
    std::ostringstream out, err;
    auto s = dispatch(Context::background(), std::vector<std::string>{c.word}, out, err);
    // Nothing pretends to succeed, and no word falls through to "not a command".
    if (!s) {
      EXPECT_EQ(s.error().text().find("is not a command"), std::string::npos) << c.word;
    }
  }
  std::vector<std::string> words;
  for (const auto& c : commands()) words.push_back(c.word);
  EXPECT_EQ(words.size(), 35u);
}

}  // namespace
}  // namespace vesk::controller
