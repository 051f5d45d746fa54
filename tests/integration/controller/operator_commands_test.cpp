// operator key make | set | show: the private half goes to its file only, the vesk keeps the
// public half, and show says what each kept secret can be recovered with.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands.h"
#include "secrets/sealing.h"

namespace vesk::controller {
namespace {

using OperatorCommands = CommandTest;

// Reads the whole file into a string. A file that cannot be opened gives an empty string rather
// than an error, so callers that need the file to exist check that separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// The process id keeps test processes running at once apart, and the name keeps tests within one
// process apart. The directory is emptied first because a process id can come round again, and a
// left-over operator.key would make the command refuse to write.
std::string scratch(const std::string& name) {
  auto dir = std::filesystem::path(testing::TempDir()) / ("operator-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Runs the built program through a shell, because the default file name depends on the working
// directory and the check needs an empty environment. The refusals at the end run through the
// fixture's run().
TEST_F(OperatorCommands, MakeWritesThePrivateHalfOnceAndPrintsOnlyThePublicHalf) {
  const std::string dir = scratch("make");
  // The default file, in the directory the command runs in, with nothing configured at all.
  const std::string cmd =
      "cd '" + dir + "' && env -i " + std::string(VESK_CONTROLLER_BINARY) + " operator key make >out 2>err";
  ASSERT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0) << slurp(dir + "/err");
  const std::string file = dir + "/operator.key";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries too, so only the permissions are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string privateHalf = slurp(file);
  ASSERT_TRUE(privateHalf.ends_with("\n"));
  // A 32-byte key is 44 characters in padded base64, and the line feed makes 45.
  EXPECT_EQ(privateHalf.size(), 45u);

  const std::string out = slurp(dir + "/out");
  // Only the 44 key characters are searched for. With the line feed included, a key printed in the
  // middle of a line would go unnoticed.
  EXPECT_EQ(out.find(privateHalf.substr(0, 44)), std::string::npos) << "the private half is never printed";
  // The line feed and single space in the pattern tell the key line from "  public half, to give
  // the vesk", which is indented. The pattern is 8 characters long, hence the offset of 8 below.
  auto publicAt = out.rfind("\npublic ");
  ASSERT_NE(publicAt, std::string::npos) << out;
  const std::string publicHalf = out.substr(publicAt + 8, 44);
  // Comparing the whole output, rebuilt around the public key just cut from it, also proves that
  // nothing else was printed.
  EXPECT_EQ(out, "operator key " + secrets::Fingerprint(publicHalf) +
                     "\n  private half written to operator.key (0600) — keep it off the vesk, and keep it\n"
                     "  public half, to give the vesk with `operator key set`:\n"
                     "public " +
                     publicHalf + "\n");
  // Seals to the key as printed and opens with the file's text as written, line feed included, so
  // Open has to accept a key file's contents untrimmed.
  auto sealed = secrets::Seal(publicHalf, "probe");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(secrets::Open(privateHalf, *sealed).value(), "probe") << "the two halves belong together";

  // Never over an existing file.
  Ran again = run({"operator", "key", "make", "--out", file});
  // The message repeats the path as it was given to --out. The file is read again below, since a
  // refusal that came after truncating it would already have lost the key.
  EXPECT_EQ(again.error(), file + " already exists; not overwriting it");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(slurp(file), privateHalf);

  EXPECT_EQ(run({"operator", "key", "make", "extra"}).error(),
            "operator key make [--out <file>] | operator key set <public> [--replace] | operator key show | operator "
            "issue <name> --invokes <tool,tool|*> | operator revoke <name> | operator list");
}

// Races six different keys into a vesk that has none. Looking for an existing key and then
// inserting in two unguarded steps could let several setters succeed, which is what the count of
// winners would show.
TEST_F(OperatorCommands, SettersAtOnceWithoutReplaceLeaveOneWinner) {
  constexpr int kSetters = 6;
  std::vector<std::string> keys;
  for (int i = 0; i < kSetters; ++i) keys.push_back(secrets::Keypair().value().Public);
  // Sized before any thread starts, so each thread assigns its own element and the vector never
  // reallocates under them.
  std::vector<Ran> ran(kSetters);
  std::vector<std::thread> setters;
  for (int i = 0; i < kSetters; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // The rest is captured by reference and outlives the threads, which are joined below.
    setters.emplace_back([&, i] { ran[i] = run({"operator", "key", "set", keys[i]}); });
  }
  for (auto& t : setters) t.join();
  int won = 0;
  for (const Ran& r : ran) {
    // A loser must fail with the ordinary refusal, not with a database error such as a broken
    // unique constraint.
    if (r.status) ++won;
    else EXPECT_NE(r.error().find("the vesk already has an operator key"), std::string::npos) << r.error();
  }
  EXPECT_EQ(won, 1) << "only one key may be set without --replace";
  // The table is counted as well, because a second row could exist even if only one command had
  // reported success.
  EXPECT_EQ(inv->exec("select count(*) from operator_key").text(0, 0), "1");
}

TEST_F(OperatorCommands, SetNeedsReplaceToChangeTheKeyAndShowSaysWhatIsRecoverable) {
  auto k1 = secrets::Keypair().value(), k2 = secrets::Keypair().value();
  EXPECT_EQ(ok({"operator", "key", "show"}),
            "the vesk has no operator key; `operator key make` then `operator key set` gives it one\n");

  // The same three lines follow a first set, a repeated set and a replacement, so they are written
  // once here.
  const std::string told =
      "  the vesk holds the public half only and cannot open what it seals to it;\n"
      "  from now on every secret a module holds for itself is sealed to it as well.\n"
      "  Secrets made before this cannot be — each is recoverable once issued again\n";
  // The key is passed with a line feed, as it would be when taken from a file. The fingerprint
  // expected is that of the bare key, so the line feed must be dropped before the key is used.
  EXPECT_EQ(ok({"operator", "key", "set", k1.Public + "\n"}),
            "operator key " + secrets::Fingerprint(k1.Public) + "\n" + told);
  EXPECT_EQ(ok({"operator", "key", "set", k1.Public}), "operator key " + secrets::Fingerprint(k1.Public) + "\n" + told)
      << "the same key again needs no --replace";

  // Kept secrets: one sealed to k1, one without a copy.
  inv->exec("insert into node (name) values ('web1')");
  inv->exec(R"(insert into module (name, manifest) values ('app', '{}'))");
  // The sealed values are placeholders. show sorts secrets by the operator key recorded beside
  // them and does not try to open them, so only the operator_key column has to be real.
  inv->exec(
      "insert into module_secret (node, module, name, sealed, node_key, operator_sealed, operator_key) "
      "select id, 'app', 'session', 's', 'k', 'copy', $1 from node",
      {k1.Public});
  // Leaves out both operator columns, which is how a secret made before there was an operator key
  // looks.
  inv->exec(
      "insert into module_secret (node, module, name, sealed, node_key) "
      "select id, 'app', 'before', 's', 'k' from node");

  // k1 is in place, so a different key without --replace is refused, and the message names the
  // fingerprint of the key that stays.
  Ran refused = run({"operator", "key", "set", k2.Public});
  EXPECT_EQ(refused.error(), "the vesk already has an operator key (" + secrets::Fingerprint(k1.Public) +
                                 "). Pass --replace to change it — secrets sealed to the current key stay sealed to "
                                 "it until each is issued again");
  // Only "session" is counted as sealed to the previous key. "before" has no operator copy at all,
  // so replacing the key changes nothing for it.
  EXPECT_EQ(ok({"operator", "key", "set", k2.Public, "--replace"}),
            "operator key " + secrets::Fingerprint(k2.Public) + "\n" + told +
                "  1 secret(s) are sealed to the previous key and stay so until issued again\n");

  // The two secrets fall into separate groups: none is sealed to k2, "session" is sealed to k1,
  // and "before" to neither. Replacing the key did not seal anything again.
  EXPECT_EQ(
      ok({"operator", "key", "show"}),
      "operator key " + secrets::Fingerprint(k2.Public) + "\n  " + k2.Public + "\n" +
          "  0 secret(s) recoverable with it\n"
          "  1 secret(s) sealed to an earlier operator key — recoverable with that key only, until issued again:\n"
          "    web1  app  session  (" +
          secrets::Fingerprint(k1.Public) +
          ")\n"
          "  1 secret(s) not recoverable — made before the vesk had an operator key:\n"
          "    web1  app  before\n");

  const std::string synopsis =
      "operator key make [--out <file>] | operator key set <public> [--replace] | operator key show | operator issue "
      "<name> --invokes <tool,tool|*> | operator revoke <name> | operator list";
  // A wrong number of words or an unknown subcommand gets the synopsis. A well-formed command with
  // an unusable value gets a message about that value.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"operator"}, synopsis},
      {{"operator", "key"}, synopsis},
      {{"operator", "key", "lose"}, synopsis},
      {{"operator", "key", "set"}, synopsis},
      {{"operator", "key", "set", "--replace"}, synopsis},
      {{"operator", "key", "set", k1.Public, k2.Public}, synopsis},
      {{"operator", "key", "set", k1.Public, "--replace", "extra"}, synopsis},
      {{"operator", "key", "show", "all"}, synopsis},
      {{"operator", "key", "set", "bm90IGEga2V5"},
       "that is not a public sealing key: \"bm90IGEga2V5\" is not a sealing key"},
      {{"operator", "issue", "ada"},
       "say what this person may call: --invokes vesk-catalog.catalog_tools,gitea.repo_create, or --invokes '*' for "
       "an administrator"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).error(), c.error) << c.args.back();
  // k2 was set before the table ran, so finding it here shows that none of the refused set
  // commands reached the store, not even those that carried the valid key k1.
  EXPECT_EQ(inv->exec("select public from operator_key").text(0, 0), k2.Public) << "refusals changed nothing";

  // An unknown flag is reported with one dash however it was typed, and unlike the synopsis errors
  // it also prints the usage text on the error stream.
  Ran flag = run({"operator", "key", "set", k1.Public, "--force"});
  EXPECT_EQ(flag.error(), "flag provided but not defined: -force");
  EXPECT_NE(flag.err.find("Usage of operator key set:"), std::string::npos);
}

}  // namespace
}  // namespace vesk::controller
