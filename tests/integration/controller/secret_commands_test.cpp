// secret accept | recover | export, driven as an operator drives them: values go in sealed and
// are never shown, come out only into new owner-only files, and the export is ciphertext that
// recovery can use with no store at all. Another sealed-box implementation (PyNaCl) opens what
// the commands seal.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"
#include "secrets/kept.h"
#include "secrets/sealing.h"
#include "unit/secrets/peer.h"

namespace vesk::controller {
namespace {

// The manifest covers the three shapes a secret name can take: "database" has two local names, so
// one must be chosen with --local; "cache" has a single path and needs no choice; "signing" is the
// module's own and has no provider.
constexpr const char* kApp =
    R"({"module": "app", "requires": ["database", "cache"],
        "secrets": {"database": {"reports": "/run/app/reports", "main": "/run/app/main"}, "cache": "/run/app/cache"},
        "own-secrets": {"signing": "/run/app/signing"}})";

// Values a person gives; none may ever appear in anything the commands print.
const std::string kSigning = "s3cret-signing-value";
// The lengths matter to the recovery messages: the signing value is 20 bytes, this one 15 and the
// reports value 17.
const std::string kCache = "cache-pass-Wq81";
const std::string kReports = "reports-pass-Zx40";

// Reads in binary mode, since recovered files are compared byte for byte. A file that cannot be
// opened reads as empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream b;
  b << in.rdbuf();
  return b.str();
}

// Gives 0 for a file that is not there, so a comparison with 0600 fails for a missing file as well
// as for a wrong mode.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Sets up three machines with sealing keys, one module and an operator key, and keeps every
// private half, so a test can open a stored value as each holder would. Output from cmd() and
// shell() is collected in seen and scanned for plaintext when the test ends.
class SecretCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a store that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    lib = std::make_unique<inventory::Inventory>(inv->open("inventory"));
    for (const char* name : {"web1", "pg1", "pg2"}) {
      auto node = inventory::AddNode(ctx, *lib, name);
      ASSERT_TRUE(node) << node.error().text();
      keys[name] = secrets::Keypair().value();
      // Only the public half is recorded with the node. The private half stays in the keys map,
      // standing for what the machine itself holds.
      ASSERT_TRUE(inventory::RecordSealingKey(ctx, *lib, node->ID, keys[name].Public));
    }
    inv->exec("insert into module (name, manifest) values ('app', $1::jsonb)", {kApp});
    op = secrets::Keypair().value();
    // Written with a line feed, the way `operator key make` writes it, so recovery is exercised
    // with a realistic key file.
    keyFile = dir.write("operator.key", op.Private + "\n");
    ok({"operator", "key", "set", op.Public});
  }

  // Runs after each test, failed ones included, so a leak shows up whichever command caused it.
  // Output obtained through run() or ok() directly is not in seen and is not checked.
  void TearDown() override {
    for (const auto& text : seen) {
      for (const auto& value : {kSigning, kCache, kReports}) {
        EXPECT_EQ(text.find(value), std::string::npos) << "a plaintext value was shown: " << text;
      }
    }
    CommandTest::TearDown();
  }

  // Runs in process and keeps what was printed for the scan at the end.
  Ran cmd(std::vector<std::string> args) {
    // The error text is added to the printed output because run() returns it separately, and a
    // value quoted in an error message would be a leak too.
    Ran r = run(std::move(args));
    seen.push_back(r.out + r.err + r.error());
    return r;
  }
  // Runs the built program through the shell, in the scratch directory, with the given
  // standard input; returns the exit status and what it printed on each stream.
  struct Shell {
    int status;
    std::string out, err;
  };
  Shell shell(const std::string& args, const std::string& stdinRedirect) {
    // Changing directory first lets tests use bare file names and check default output names. The
    // output files land in the same directory and are overwritten by each call, so they are read
    // back before returning.
    const std::string line = "cd '" + dir.file("") + "' && " + std::string(VESK_CONTROLLER_BINARY) + " " + args + " " +
                             stdinRedirect + " >sh.out 2>sh.err";
    int raw = std::system(line.c_str());
    // A program ended by a signal has no exit status. It is reported as -1, which no expected
    // status matches.
    Shell s{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.file("sh.out")), slurp(dir.file("sh.err"))};
    seen.push_back(s.out + s.err);
    return s;
  }
  // First column of the first row, or an empty string when there are no rows. Queries without a
  // where clause therefore count on the table holding just the row meant.
  std::string one(const std::string& sql) {
    auto r = inv->exec(sql);
    return r.empty() ? "" : r.text(0, 0);
  }
  // The module's own secrets come first and pair credentials second, so "0/0" means neither table
  // has a row.
  std::string counts() { return one("select count(*) from module_secret") + "/" + one("select count(*) from secret"); }
  // Opens each (private key, sealed text) pair with PyNaCl and returns the plaintexts, one a line.
  std::string openWithPyNaCl(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Without PyNaCl this returns a marker text, not a skip. The marker equals no expected
    // plaintext, so a test that should be skipped has to check for PyNaCl itself.
    std::string python = testing::pythonWithNacl();
    if (python.empty()) return "no PyNaCl";
    std::string script = dir.write("open.py",
                                   "import base64, sys\n"
                                   "from nacl.public import PrivateKey, SealedBox\n"
                                   "args = sys.argv[1:]\n"
                                   "for key, sealed in zip(args[::2], args[1::2]):\n"
                                   "    box = SealedBox(PrivateKey(base64.b64decode(key)))\n"
                                   "    print(box.decrypt(base64.b64decode(sealed)).decode())\n");
    std::string line = python + " " + script;
    // Keys and sealed texts are passed alternately, which the script undoes with args[::2] and
    // args[1::2]. Base64 has no spaces or quotes, so they need no quoting.
    for (const auto& [k, s] : pairs) line += " " + k + " " + s;
    auto ran = testing::run(line);
    // Any one pair that does not open makes the script exit with an error, and the result then
    // begins with "failed: ".
    return ran.status == 0 ? ran.out : "failed: " + ran.out;
  }
  // Points the commands at a store that is not there.
  void storesAway() {
    // Nothing is expected to listen on port 1, and the timeout of one second keeps a command that
    // does try the store from hanging the test. Both stores are moved, so neither can quietly
    // serve the command.
    env.set("VESK_STORE_INVENTORY", "postgres://vesk@127.0.0.1:1/none?connect_timeout=1");
    env.set("VESK_STORE_IDENTITY", "postgres://vesk@127.0.0.1:1/none?connect_timeout=1");
  }

  Context ctx = Context::background();
  std::unique_ptr<inventory::Inventory> lib;
  std::map<std::string, secrets::KeyPair> keys;
  secrets::KeyPair op;
  testing::TempDir dir;
  std::string keyFile;
  std::vector<std::string> seen;
};

TEST_F(SecretCommands, AcceptReadsOneUnechoedLineAndSealsItToTheNodeAndTheOperator) {
  if (testing::pythonWithNacl().empty()) GTEST_SKIP() << "python3 with PyNaCl (python3-nacl) is not installed";
  // The line ends in CR LF and another follows. The plaintext opened below has neither, which
  // shows that the whole line ending is removed and reading stops there.
  dir.write("in", kSigning + "\r\nthe next line is not read\n");
  Shell s = shell("secret accept web1 app signing", "<in");
  ASSERT_EQ(s.status, 0) << s.err;
  // The prompt goes to the error stream, so standard output holds the result alone.
  EXPECT_EQ(s.err, "reading app's \"signing\" for web1 from standard input; it is not echoed anywhere\n");
  EXPECT_EQ(s.out,
            "app on web1 now holds \"signing\", sealed to that machine.\n"
            "  the vesk cannot read it back, and will not replace it with one of its own\n"
            "  run `push web1` to send it\n");
  EXPECT_EQ(one("select origin from module_secret"), "accepted");
  // The same value is stored twice, once sealed to the machine and once to the operator, and each
  // copy opens with its own private key. The script prints one line for each pair, hence two equal
  // lines.
  EXPECT_EQ(openWithPyNaCl({{keys["web1"].Private, one("select sealed from module_secret")},
                            {op.Private, one("select operator_sealed from module_secret")}}),
            kSigning + "\n" + kSigning + "\n");

  // A pair credential from a file (CR LF stripped), named by its local name, opened by both
  // machines and by the operator.
  std::string from = dir.write("reports", kReports + "\r\n");
  // --provider makes this a credential shared by two machines, and --local is needed because the
  // manifest lists two names under "database". The result mentions rotation, which the message for
  // the module's own secret does not.
  EXPECT_EQ(
      cmd({"secret", "accept", "web1", "app", "database", "--from", from, "--provider", "pg1", "--local", "reports"})
          .out,
      "app on web1 now holds \"database\" from pg1 (as reports), sealed to both machines.\n"
      "  the vesk cannot read it back, will not replace it with one of its own, and will not rotate it\n"
      "  run `push pg1` and `push web1` to send it\n");
  // A pair credential is kept in three copies, for consumer, provider and operator. All three must
  // give the same value, or the two machines could not agree on it.
  EXPECT_EQ(openWithPyNaCl({{keys["web1"].Private, one("select for_consumer from secret")},
                            {keys["pg1"].Private, one("select for_provider from secret")},
                            {op.Private, one("select operator_sealed from secret")}}),
            kReports + "\n" + kReports + "\n" + kReports + "\n");

  // All of standard input with --from -, and a last line without a line feed taken as it is.
  dir.write("cache", kCache);
  s = shell("secret accept web1 app cache --provider pg1 --from -", "<cache");
  ASSERT_EQ(s.status, 0) << s.err;
  // Giving --from, even as "-", leaves out the prompt that a read with no --from prints.
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.out.substr(0, s.out.find('\n')), "app on web1 now holds \"cache\" from pg1, sealed to both machines.");
  // The secret table now holds the database credential as well, so this query has to select by
  // name.
  EXPECT_EQ(openWithPyNaCl({{keys["pg1"].Private, one("select for_provider from secret where name = 'cache'")}}),
            kCache + "\n");
}

TEST_F(SecretCommands, AcceptStoresNothingWhenThereIsNothingToSealOrItCannotBeStored) {
  // An input that ends before any line is a different error from an empty line: the prompt has
  // already been printed, and the message says that no line was read.
  Shell atEnd = shell("secret accept web1 app signing", "</dev/null");
  EXPECT_EQ(atEnd.status, 1);
  EXPECT_EQ(atEnd.err,
            "reading app's \"signing\" for web1 from standard input; it is not echoed anywhere\n"
            "vesk-controller: nothing was given on standard input: the input ended before a line was read\n");

  // Each case is content that is empty once line endings are stripped, or good content with a
  // provider or name that does not fit the manifest or the known nodes.
  struct Case {
    std::string content;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {"\n\n\n", {}, "there is nothing to seal"},
      {"\r\n", {}, "there is nothing to seal"},
      {"", {}, "there is nothing to seal"},
      {kSigning, {"--provider", "pg1"}, "app does not require \"signing\"; it requires: cache, database"},
      {kReports,
       {"--provider", "pg1"},
       "app keeps several secrets for \"database\"; name one with --local: main, reports"},
      {kCache, {"--provider", "nowhere"}, "no node of that name: nowhere"},
  };
  for (const auto& c : cases) {
    // The secret's name follows from the content: kReports goes to "database", kCache to "cache",
    // and everything else to "signing". So the case with kSigning and --provider asks for
    // "signing" as a required provision, which the manifest does not list.
    std::string name = c.content == kReports ? "database" : c.content == kCache ? "cache" : "signing";
    std::vector<std::string> args = {"secret", "accept", "web1", "app", name, "--from", dir.write("v", c.content)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = cmd(args);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(cmd({"secret", "accept", "web1", "app", "signing", "--from", dir.file("absent")}).error(),
            "cannot read " + dir.file("absent") + ": No such file or directory");
  // A machine with nothing to seal to: refused before anything is written.
  ASSERT_TRUE(inventory::AddNode(ctx, *lib, "bare"));
  // "bare" was added without RecordSealingKey, unlike the three machines from SetUp.
  const std::string value = dir.write("v", kSigning);
  EXPECT_EQ(cmd({"secret", "accept", "bare", "app", "signing", "--from", value}).error(),
            "bare has no sealing key, so nothing can be sealed to it — it joins again to get one");
  // web1 has a key here and only the provider lacks one. The credential is still refused whole,
  // since sealing it for one side alone would leave the other unable to use it.
  EXPECT_EQ(cmd({"secret", "accept", "web1", "app", "cache", "--provider", "bare", "--from", value}).error(),
            "both web1 and bare need a sealing key before a credential can be sealed to them — a node joins to get "
            "one");
  // Checked once at the end, so a row left by any of the refusals above would show.
  EXPECT_EQ(counts(), "0/0") << "nothing was stored";
}

TEST_F(SecretCommands, RecoverWritesOnlyANewOwnerOnlyFile) {
  ok({"secret", "accept", "web1", "app", "signing", "--from", dir.write("v", kSigning + "\n")});
  // Without --key nothing else is tried, not even the store.
  storesAway();
  // The store is out of reach at this point, so a command that connected before checking its flags
  // would report a connection error instead.
  EXPECT_EQ(cmd({"secret", "recover", "web1", "app", "signing"}).error(),
            "--key <file> names the operator's private key, written by `operator key make`");
  // Puts the real stores back, since everything after this reads from them.
  testsupport::pointStores(env, inv.get(), id.get());

  // The default file, twice: the second refuses and leaves the first as it was.
  const std::string recovered =
      "app on web1: \"signing\" recovered to web1.app.signing.secret (0600) — 20 bytes, "
      "origin accepted\n";
  // Run through the shell because the default output file, named node.module.name.secret, is
  // created in the working directory.
  Shell first = shell("secret recover web1 app signing --key operator.key", "</dev/null");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, recovered);
  const std::string file = dir.file("web1.app.signing.secret");
  // The value was accepted from a file ending in a line feed, which was stripped then. Recovery
  // adds none to the file, so it holds the 20 bytes announced.
  EXPECT_EQ(slurp(file), kSigning) << "exactly the plaintext bytes";
  EXPECT_EQ(modeOf(file), 0600u);
  Shell second = shell("secret recover web1 app signing --key operator.key", "</dev/null");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "vesk-controller: web1.app.signing.secret already exists; not overwriting it\n");
  EXPECT_EQ(slurp(file), kSigning);

  // --out - prints the value and nothing else (the one place a value is meant to appear).
  Ran toOut = run({"secret", "recover", "web1", "app", "signing", "--key", keyFile, "--out", "-"});
  EXPECT_EQ(toOut.out, kSigning + "\n");
  EXPECT_EQ(toOut.err, "");

  // The same pair credential from two providers: both named, nothing written.
  ok({"secret", "accept", "web1", "app", "cache", "--provider", "pg1", "--from", dir.write("v", kCache)});
  ok({"secret", "accept", "web1", "app", "cache", "--provider", "pg2", "--from", dir.write("v", kCache)});
  const std::string out = dir.file("cache.secret");
  // Picking one provider silently could hand over the wrong value, so recovery stops before it
  // creates the output file. The same command with --provider pg2 then succeeds.
  EXPECT_EQ(cmd({"secret", "recover", "web1", "app", "cache", "--key", keyFile, "--out", out}).error(),
            "app on web1 holds a \"cache\" credential from more than one provider (pg1, pg2); say which with "
            "--provider");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(cmd({"secret", "recover", "web1", "app", "cache", "--key", keyFile, "--out", out, "--provider", "pg2"}).out,
            "app on web1: \"cache\" recovered to " + out + " (0600) — 15 bytes, origin accepted\n");
  EXPECT_EQ(slurp(out), kCache);

  // Keys that cannot open it, a made secret with no operator copy, and a place that cannot hold
  // the file: each a message, and no file left.
  const std::string other = dir.write("other.key", secrets::Keypair().value().Private);
  const std::string fp = secrets::Fingerprint(op.Public);
  // Stands for a secret the vesk made before there was an operator key: the operator columns are
  // left out, so there is nothing for a person's key to open.
  inv->exec(
      "insert into module_secret (node, module, name, sealed, node_key, origin) "
      "select id, 'app', 'old', 's', 'k', 'made' from node where name = 'web1'");
  // Most of the cases below share this path, so one check after the loop shows that none of them
  // left a file there.
  const std::string target = dir.file("never.secret");
  // The arguments start with the secret's name, because the loop puts the fixed words and the node
  // and module in front of them.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"signing", "--key", other, "--out", target},
       "app on web1: \"signing\" is sealed to operator key " + fp +
           ", and that key does not open it: this was not sealed to that key"},
      {{"signing", "--key", dir.write("short.key", "c2hvcnQ="), "--out", target},
       "app on web1: \"signing\" is sealed to operator key " + fp +
           ", and that key does not open it: that is not a sealing key"},
      {{"signing", "--key", dir.write("text.key", "not a key at all\n"), "--out", target},
       "app on web1: \"signing\" is sealed to operator key " + fp +
           ", and that key does not open it: that is not a sealing key"},
      {{"signing", "--key", dir.file("absent.key"), "--out", target},
       "cannot read " + dir.file("absent.key") + ": No such file or directory"},
      {{"old", "--key", keyFile, "--out", target},
       "app on web1 holds \"old\", but it was made before the vesk had an operator key and so has no copy a person "
       "can open. Issue it again (secret accept, or let the vesk remake it) and it will"},
      {{"nothing", "--key", keyFile, "--out", target},
       "app on web1 holds nothing called \"nothing\" — neither a secret of its own nor a credential for a provision"},
      {{"signing", "--key", keyFile, "--out", dir.file("no/such/dir/x.secret")},
       "cannot create " + dir.file("no/such/dir/x.secret") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"secret", "recover", "web1", "app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = cmd(args);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SecretCommands, ExportIsCiphertextThatRecoveryUsesWithNoStore) {
  ok({"secret", "accept", "web1", "app", "signing", "--from", dir.write("v", kSigning)});
  // With the signing value above and the "old" row below, the store holds two secrets that can be
  // exported and one that cannot.
  ok({"secret", "accept", "web1", "app", "database", "--provider", "pg1", "--local", "reports", "--from",
      dir.write("v", kReports)});
  inv->exec(
      "insert into module_secret (node, module, name, sealed, node_key, origin) "
      "select id, 'app', 'old', 's', 'k', 'made' from node where name = 'web1'");

  // --out - prints only the export.
  Ran printed = cmd({"secret", "export", "--out", "-"});
  ASSERT_TRUE(printed.status) << printed.error();
  EXPECT_EQ(printed.err, "");
  auto e = secrets::DecodeExport(printed.out);
  ASSERT_TRUE(e) << printed.out;
  // Pins the start of the text, including the format number, the indentation and the current
  // operator key, because exports are kept and read back later.
  EXPECT_TRUE(printed.out.starts_with("{\n  \"export\": 1,\n  \"operator-key\": \"" + op.Public + "\",\n"));
  EXPECT_TRUE(printed.out.ends_with("}\n"));
  ASSERT_EQ(e->Kept.size(), 2u);
  EXPECT_EQ(e->Unrecoverable.size(), 1u);
  // The order matters: the module's own secret comes before the pair credential.
  EXPECT_EQ(openWithPyNaCl({{op.Private, e->Kept[0].Sealed}, {op.Private, e->Kept[1].Sealed}}),
            kSigning + "\n" + kReports + "\n");
  // The two exports can only be equal if the stored ciphertext is copied as it is. A sealed box
  // uses a fresh key each time, so sealing again would give different text.
  EXPECT_EQ(cmd({"secret", "export"}).out, printed.out) << "no --out is standard output too";

  // To a file: owner-only even when it was there, readable by others, before.
  const std::string file = dir.write("vesk.export", "older and longer content than nothing");
  ::chmod(file.c_str(), 0644);
  // Unlike recover, export replaces an existing file. That is why the mode matters here: the file
  // was 0644 and must end up 0600, not keep its old permissions.
  EXPECT_EQ(cmd({"secret", "export", "--out", file}).out,
            "2 secret(s) exported to " + file + " (0600), sealed to operator key " + secrets::Fingerprint(op.Public) +
                " — ciphertext, keep it with the key\n"
                "  1 secret(s) are NOT in it: made before the vesk had an operator key\n");
  // The file must hold exactly what was printed to standard output, with nothing left of the
  // earlier content.
  EXPECT_EQ(slurp(file), printed.out);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(cmd({"secret", "export", "--out", dir.file("no/such/dir/x")}).error(),
            "cannot write " + dir.file("no/such/dir/x") + ": No such file or directory");

  // A new operator key: what was sealed to the old one is still found in a new export.
  ok({"operator", "key", "set", secrets::Keypair().value().Public, "--replace"});
  // Both secrets stay sealed to the first key after the replacement, so the new export carries
  // them and warns that the new key will not open them.
  std::string later = cmd({"secret", "export", "--out", dir.file("later.export")}).out;
  EXPECT_NE(later.find("\n  2 secret(s) are sealed to an EARLIER operator key: recoverable with that key only\n"),
            std::string::npos)
      << later;

  // Recovery from the export with no store reachable at all.
  storesAway();
  const std::string out = dir.file("reports.secret");
  // Uses the first operator key with an export made after that key was replaced. What counts is
  // the key a copy was sealed to, not the one that is current when the export is made.
  Ran r = cmd({"secret", "recover", "web1", "app", "database", "--key", keyFile, "--from-export",
               dir.file("later.export"), "--local", "reports", "--out", out});
  ASSERT_TRUE(r.status) << r.error();
  // The value is 17 bytes, and the origin is known without a store because the export carries it.
  EXPECT_EQ(r.out, "app on web1: \"database\" recovered to " + out + " (0600) — 17 bytes, origin accepted\n");
  EXPECT_EQ(slurp(out), kReports);
  EXPECT_EQ(modeOf(out), 0600u);

  const std::string target = dir.file("never.secret");
  // Three files that fail at successive checks: one is not JSON, one is JSON without a format
  // number, and one has a format number that is not read.
  const std::string notJSON = dir.write("not.json", "this is not json");
  const std::string foreign = dir.write("foreign.json", R"({"kind": "declaration", "node": "web1"})");
  const std::string future = dir.write("future.json", R"({"export": 2, "kept": []})");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"database", "--from-export", notJSON}, notJSON + " is not a secret export: it is not JSON"},
      {{"database", "--from-export", foreign},
       foreign + " is not a secret export: it carries no \"export\" format number"},
      {{"database", "--from-export", future},
       future + " is not a secret export: it is of format 2, and only format 1 is read"},
      {{"database", "--from-export", file},
       file + " holds no copy of app's \"database\" on web1"},  // the ordinary one, not "reports"
      {{"old", "--from-export", file}, file + " holds no copy of app's \"old\" on web1"},  // unrecoverable: absent
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"secret", "recover", "web1", "app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The key and output path are the same for every case, so they are added after the case's own
    // arguments.
    args.insert(args.end(), {"--key", keyFile, "--out", target});
    EXPECT_EQ(cmd(args).error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(target));

  // Two providers of one credential in an export.
  secrets::KeptExport two;
  two.OperatorKey = op.Public;
  // The providers are put in as pg2 then pg1, and the error below lists them in that order, so it
  // follows the file and does not sort.
  for (const char* p : {"pg2", "pg1"}) {
    secrets::Kept k;
    k.Node = "web1", k.Module = "app", k.Name = "cache", k.Kind = "pair", k.Provider = p, k.Origin = "made";
    // The plaintext does not matter, since the command has to stop at the choice of provider
    // before it opens anything.
    k.Sealed = secrets::Seal(op.Public, "x").value(), k.Key = op.Public;
    two.Kept.push_back(k);
  }
  const std::string twoFile = dir.write("two.json", secrets::EncodeExport(two));
  EXPECT_EQ(
      cmd({"secret", "recover", "web1", "app", "cache", "--key", keyFile, "--from-export", twoFile, "--out", target})
          .error(),
      twoFile + " holds app's \"cache\" on web1 from more than one provider (pg2, pg1); say which with --provider");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SecretCommands, ExportNeedsAnOperatorKeyAndEveryWordIsChecked) {
  // Undoes the operator key that SetUp set, which is the only thing export is short of here.
  inv->exec("delete from operator_key");
  EXPECT_EQ(cmd({"secret", "export"}).error(),
            "the vesk has no operator key, so nothing is sealed to one; `operator key make` and `operator key set` "
            "first");
  // One synopsis covers all three subcommands, so a mistake in any of them shows the whole text.
  const std::string synopsis =
      "secret accept <node> <module> <name> [--from <file>] [--provider <node> [--local <name>]]\n"
      "secret recover <node> <module> <name> --key <operator-key> [--out <file>] [--from-export <file>] "
      "[--provider <node>]\n"
      "secret export [--out <file>]";
  // Covers missing, unknown and surplus words. The recover case has all three names but puts --key
  // between them, which is refused: flags are accepted only after the names.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"secret"},
           {"secret", "show"},
           {"secret", "accept", "web1", "app"},
           {"secret", "accept", "web1", "app", "signing", "extra"},
           {"secret", "recover", "web1", "--key", keyFile, "app", "signing"},
           {"secret", "export", "extra"},
       }) {
    EXPECT_EQ(cmd(args).error(), synopsis) << args.back();
  }
}

}  // namespace
}  // namespace vesk::controller
