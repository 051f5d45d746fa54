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
  // The path of the binary goes into the shell command unquoted; only the arguments are quoted.
  std::string cmd = "env -i " + std::string(VESK_CONTROLLER_BINARY);
  // Quoting keeps each argument one word, so the tab in one of the cases below reaches the binary
  // as it is instead of splitting the argument.
  for (const auto& a : args) cmd += " " + testsupport::shellQuote(a);
  return testsupport::runShell(cmd);
}

TEST(Cli, FrontDoor) {
  // The expected text comes from the same function the binary prints from, so this test checks
  // which stream and status go with it. The wording is pinned separately, by the usage test below.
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
      {{"Help"}, 1, "", u + "vesk-controller: \"Help\" is not a command\n"},
      {{"no\tsuch"}, 1, "", u + "vesk-controller: \"no\\tsuch\" is not a command\n"},
  };
  // Asking for help succeeds, yet the usage still goes to the error stream and leaves standard
  // output empty. Command words are case-sensitive, so "Help" is refused. An unknown word is
  // quoted with its control characters escaped: the tab comes back as a backslash and a t.
  for (const auto& c : cases) {
    auto got = runBinary(c.args);
    // The case without arguments has no first element to read, so it gets a label of its own.
    std::string label = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

// version names the version the package is built as and the commit of the sources, as git
// tells it, with no configuration at all.
TEST(Cli, VersionIsTheBuildsVersionAndCommit) {
  // HEAD is read when the test runs, so the test passes only with a binary built from the commit
  // that is checked out now.
  auto git = testsupport::runShell("git -C " + testsupport::shellQuote(VESK_SOURCE_DIR) + " rev-parse HEAD");
  // Sources unpacked without their git data have no commit to compare with, so the test is
  // skipped, not failed.
  if (git.status != 0) GTEST_SKIP() << "the sources are not a git checkout";
  // git ends its answer with a line break, which would otherwise land before the final one in the
  // expected output.
  std::string commit = git.out;
  while (!commit.empty() && commit.back() == '\n') commit.pop_back();
  auto got = runBinary({"version"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, std::string(VESK_BUILD_VERSION) + ", built from commit " + commit + "\n");
  EXPECT_EQ(got.err, "");
}

// The whole text is spelled out, so a change to a command row, to its order or to the stores this
// process holds must be made here too. Descriptions start after 33 characters: two of indent, up
// to 30 for the command and at least one space. "module issue <name> --node <m>" fills all 30; a
// longer command has its description on the next line, indented by 33 spaces.
TEST(Cli, UsageIsExactlyTheTableAndTheHeldContexts) {
  // The description column is fixed by the one row written with a single space after it.
  const std::string want =
      "vesk-controller — the control plane\n"
      "\n"
      "  migrate                        bring each context's schema up to date\n"
      "  node add <name> [--adopted]    create a node record; --adopted: the machine is in use\n"
      "  node list                      the nodes this vesk knows about\n"
      "  node show <name>               what one machine reported it can do, and why\n"
      "  node public-domain <name>      the domain it composes its routed names under\n"
      "  node public-domain <name> <d>  ...set it to d\n"
      "  node public-domain <name> --clear\n"
      "                                 ...it faces the outside no longer\n"
      "  node remove <name> [--and-what-it-holds]\n"
      "                                 forget a machine and everything the vesk keeps for it\n"
      "  token issue --node <name>      a one-time right to join, for an existing record\n"
      "  token issue --new <name>       create the record and issue for it\n"
      "  token issue ... --adopted      ...for a machine in use, which joins adopted\n"
      "  identity show                  this control plane's signing key\n"
      "  broker show                    where the broker is, and what to expect there\n"
      "  serve                          consume what nodes say, and answer\n"
      "  declare <node> <file>          send a node a signed declaration\n"
      "  overlay place <node> [flags]   say where a node is and how it is reached\n"
      "  overlay show                   the private network, as the vesk computes it\n"
      "  module add <file>              register a module from its manifest\n"
      "  module list                    what modules this vesk knows about\n"
      "  module moved <name> <commit>   the source has a newer commit than the vesk built\n"
      "  module forget <name>           remove one, unless a node runs it or the vesk holds things for it\n"
      "  module forget <name> --and-what-it-holds\n"
      "                                 ...and discard its settings, secrets and ports too\n"
      "  module issue <name> --node <m> a broker account for a module, scoped to its emits and consumes\n"
      "  upgrade <name>                 what happens when this module's current version moves\n"
      "  upgrade <name> roll-out [--together]\n"
      "                                 ...send it to the machines running it\n"
      "  upgrade <name> record          ...record that they are behind, and send nothing\n"
      "  status [--json]                what is wrong, what is quiet, and what is out of date\n"
      "  seats [--json]                 every seat this vesk defines, what it delivers, and who holds it\n"
      "  seat rename <from> <to>        rename a seat; its former name still resolves (ADR 0122)\n"
      "  seat <name> --to <node>/<module>\n"
      "                                 hand a seat to that assignment as one act; never empty in between (ADR 0131)\n"
      "  board [--listen ADDR]          the same three questions, as a page that holds nothing\n"
      "  api --issuer URL [--listen A]  assign and unassign over http, for a surface that is not here\n"
      "  assign <node> <module>         put a module on a node\n"
      "  unassign <node> <module>       take it off\n"
      "  take <node> <module>           cut a module over on an adopted node, once its data has moved\n"
      "  converge <node> [--yes <digest>] [--filter nftables]\n"
      "                                 preview, then make, an adopted node converged\n"
      "  adopt <node>                   return a converged node to adopted; what was taken stays taken\n"
      "  settings set <module> <file>   what a module's config should say, for the whole vesk\n"
      "  settings set <module> <file> --node <n>\n"
      "                                 ...or for one machine\n"
      "  settings clear <module> [--node <n>]\n"
      "                                 take a layer away\n"
      "  secret accept <node> <module> <name>\n"
      "                                 carry a value the vesk did not make and cannot invent\n"
      "  secret accept ... --from <file>\n"
      "                                 ...read it from a file rather than being asked\n"
      "  secret recover <node> <module> <name> --key <operator-key> [--out <file>] [--from-export <file>]\n"
      "                                 break-glass: open the operator-sealed copy, to a 0600 file\n"
      "  secret export [--out <file>]   every operator-sealed copy, ciphertext — keep it with the key\n"
      "  operator key make [--out <file>]\n"
      "                                 make the operator's sealing key, off the vesk; private half to the file only\n"
      "  operator key set <public> [--replace]\n"
      "                                 tell the vesk which operator key to seal to\n"
      "  operator key show              the operator key, and what it can recover\n"
      "  build <repository> [--ref R]   have a build machine build it, and record what came out\n"
      "  build --behind                 build every module the vesk holds older than its source\n"
      "  builds [<module>]              what has been built lately, and what came of it\n"
      "  builder issue <name>           a broker account for a build machine, scoped to build work,\n"
      "                                 delivered as the builder module's broker secret (module add it first)\n"
      "  licence add|list|use|key       model access, under the name a person calls it\n"
      "  licence manager <name> <node>  the node that holds a refreshable licence's refresh token\n"
      "  licence refresh <name>         mint a new access token and seal it to every holder\n"
      "  rotate <provision> [--consumer <n>]\n"
      "                                 a new credential for every holder, both ends at once\n"
      "  ask <module> <tool> [json]     call one of a module's tools over the broker, and print its answer\n"
      "  pin <node> <provision> <from>  which node this one gets a provision from\n"
      "  unpin <node> <provision>       put that question back\n"
      "  plan <node> [--files|--json]   what that node would run, and why\n"
      "  push [<node>] [--behind]       send a node everything it should be, or only those that need it\n"
      "  version                        what this binary is\n"
      "\n"
      "Each context reaches its own store through its own credential (ulvert/hq ADR 0008), named\n"
      "VESK_STORE_<CONTEXT> — or VESK_STORE_<CONTEXT>_FILE, naming a file that holds\n"
      "the same thing and keeps the password out of the environment. This process holds:\n\n"
      "  inventory    database inventory    from VESK_STORE_INVENTORY\n"
      "  identity     database identity     from VESK_STORE_IDENTITY\n"
      "  licences     database licences     from VESK_STORE_LICENCES\n\n";
  EXPECT_EQ(usage(), want);
}

// Clears every VESK_ variable for its lifetime, so nothing reaches a developer's real stores or
// bus, and puts them back after.
class NoVeskEnvironment {
 public:
  // Works in two passes. Names and values are copied first and removed afterwards, because
  // unsetenv can shift the entries of environ and a walk that removed as it went could skip some.
  // The environment belongs to the whole process, so no other thread may use it while this runs.
  NoVeskEnvironment() {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!kv.starts_with("VESK_")) continue;
      // Splits at the first equals sign only, since a value may contain more of them: "VESK_A=b=c"
      // is saved as "VESK_A" and "b=c".
      auto eq = kv.find('=');
      saved_.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    for (const auto& [k, v] : saved_) ::unsetenv(k.c_str());
  }
  // Also runs when a failed ASSERT leaves the test early. It restores the saved variables,
  // overwriting a value set in the meantime, but does not remove a VESK_ variable that was newly
  // added.
  ~NoVeskEnvironment() {
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Name and value of each removed variable, as copies, since the strings in environ may not
  // outlive the removal.
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(Cli, AnExceptionThatEscapesACommandIsReportedAndExitsOne) {
  std::ostringstream out, err;
  // The return type has to be written out: a lambda that only throws would otherwise be deduced to
  // return void, not Status.
  int status = guarded([]() -> Status { throw std::runtime_error("the disk caught fire"); }, out, err);
  EXPECT_EQ(status, 1);
  // The exception's own text is reported behind the program name, on the error stream, and
  // standard output stays empty.
  EXPECT_EQ(err.str(), "vesk-controller: the disk caught fire\n");
  EXPECT_EQ(out.str(), "");
  // Fresh streams, so the message from the failing call cannot be taken for output of the
  // successful one.
  std::ostringstream out2, err2;
  // A default-constructed Status stands for success and becomes exit status 0, with nothing
  // written to the error stream.
  EXPECT_EQ(guarded([]() -> Status { return {}; }, out2, err2), 0);
  EXPECT_EQ(err2.str(), "");
}

TEST(Cli, EveryCommandWordIsRouted) {
  // Has to be a named variable that lives to the end of the test: an unnamed temporary would put
  // the variables back at once, before the first command is dispatched.
  NoVeskEnvironment clean;
  for (const auto& c : commands()) {
    // This word is covered by the version test above, which runs it in the built binary.
    if (c.word == "version") continue;
    std::ostringstream out, err;
    // The long-running commands are asked to stop before they begin, or they would run on.
    Context ctx = Context::background();
    // The context is created anew for each word, so cancelling it for one of these three does not
    // reach the commands that follow.
    if (c.word == "serve" || c.word == "board" || c.word == "api") {
      ctx = Context::background().withCancel();
      ctx.cancel();
    }
    // Each word is given alone, without the arguments many commands need and without any store
    // configured, so errors are expected here. The call goes straight to dispatch in this process,
    // not through the binary.
    auto s = dispatch(ctx, std::vector<std::string>{c.word}, out, err);
    // Nothing pretends to succeed, and no word falls through to "not a command".
    if (!s) {
      // Any other error is accepted, because it shows that the word reached a command. A word
      // listed in commands() but not handled by dispatch would end in this message, and the word
      // is printed to tell which one it was.
      EXPECT_EQ(s.error().text().find("is not a command"), std::string::npos) << c.word;
    }
  }
  std::vector<std::string> words;
  for (const auto& c : commands()) words.push_back(c.word);
  // Guards the loop above against a table that has lost entries, since it would pass for an empty
  // one. Adding or removing a command word means changing this number as well.
  EXPECT_EQ(words.size(), 35u);
}

}  // namespace
}  // namespace vesk::controller
