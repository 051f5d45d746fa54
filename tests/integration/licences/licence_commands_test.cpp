// licence commands as an operator runs them against real stores: what they print, what they
// refuse before touching a store, that a key is sealed to every holder and kept nowhere in the
// clear, that another implementation of the sealed box opens what each holder is given, and that
// a module needing model access is planned with its licence's sealed key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "catalogue/resolve.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "integration/controller/commands.h"
#include "inventory/inventory.h"
#include "licences/adapters.h"
#include "licences/licences.h"
#include "secrets/sealing.h"
#include "unit/secrets/peer.h"

namespace vesk::controller {
namespace {

using testsupport::must;

// Standard input for the commands run while it lives.
class Stdin {
 public:
  // in_ is declared before saved_, so the text stream already exists when its buffer is handed to
  // std::cin. The swap returns the previous buffer, which saved_ keeps for the destructor.
  explicit Stdin(std::string text) : in_(std::move(text)), saved_(std::cin.rdbuf(in_.rdbuf())) {}
  // The old buffer goes back before in_ is destroyed, so std::cin is not left pointing into a dead
  // stream. An end of input reached by one command does not carry over to the next read.
  ~Stdin() {
    std::cin.rdbuf(saved_);
    std::cin.clear();
  }

 private:
  std::istringstream in_;
  std::streambuf* saved_;
};

// Fixture with a module that needs model access and two nodes whose private sealing keys the test
// holds. Its helpers read the licences store directly, so a test can compare what a command
// printed with what was really kept.
class LicenceCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A skip or fatal failure in the base set-up does not stop this function by itself, and the
    // commands below need what the base prepares.
    if (IsSkipped() || HasFatalFailure()) return;
    // The module both requires model-access and names the path its key is delivered to; the plan
    // test looks for that path in the JSON.
    module("agent", R"({"module":"agent","version":"1","requires":["model-access"],
      "secrets":{"model-access":"/etc/agent/key"},
      "resources":[{"id":"agent-conf","type":"file","path":"/etc/agent.conf","content":"a\n"}]})");
    for (const char* n : {"a", "b"}) node(n);
  }
  std::string file(const std::string& name, const std::string& content) { return dir.write(name, content); }
  void module(const std::string& name, const std::string& manifest) {
    ok({"module", "add", file(name + ".json", manifest)});
  }
  // A node with a sealing key whose private half the test keeps.
  void node(const std::string& name) {
    ok({"node", "add", name});
    keys[name] = must(secrets::Keypair());
    // Writes the public half straight into the inventory, with no enrolment. Sealing uses this
    // column, and the private half stays in keys so the test can open what the node would receive.
    inv->exec("update node set sealing_key = $1 where name = $2", {keys[name].Public, name});
  }
  // Runs with the given standard input.
  Ran fed(const std::string& input, std::vector<std::string> args) {
    // The replacement input has to live until run has returned, hence a named local and not a
    // temporary.
    Stdin in(input);
    return run(std::move(args));
  }
  // An empty result means a holder without a key, because the null is turned into an empty text.
  // The holder's row is expected to exist.
  std::string sealedOf(const std::string& licence, const std::string& node) {
    return lic
        ->exec("select coalesce(sealed, '') from licence_holder where licence = $1 and node = $2", {licence, node})
        .text(0, 0);
  }
  // Every value the licences store holds, as one text.
  std::string everything() {
    return lic
        ->exec(
            "select coalesce((select string_agg(l::text, ' ') from licence l), '') || "
            "coalesce((select string_agg(h::text, ' ') from licence_holder h), '') || "
            "coalesce((select string_agg(g::text, ' ') from refresh_grant g), '')")
        .text(0, 0);
  }
  // Opens each sealed value with its private key in PyNaCl; one line per value, or the failure.
  testing::Ran nacl(const std::vector<std::pair<std::string, std::string>>& keyAndSealed) {
    // Arguments alternate between key and sealed value, so args[::2] are the keys and args[1::2]
    // the boxes. A box that does not open prints a line and the script still exits with 0, which
    // lets the callers tell a refusal from a script that broke.
    std::string script = dir.write("open.py",
                                   "import base64, sys\n"
                                   "from nacl.public import PrivateKey, SealedBox\n"
                                   "from nacl.exceptions import CryptoError\n"
                                   "args = sys.argv[1:]\n"
                                   "for key, sealed in zip(args[::2], args[1::2]):\n"
                                   "    box = SealedBox(PrivateKey(base64.b64decode(key)))\n"
                                   "    try:\n"
                                   "        print(box.decrypt(base64.b64decode(sealed)).decode())\n"
                                   "    except CryptoError:\n"
                                   "        print('refused')\n");
    std::string command = python + " " + script;
    // The values are not quoted, which works for base64 because it has no spaces or shell
    // characters. An empty sealed value would vanish from the command line and shift the pairs
    // after it, so callers pass boxes that exist.
    for (const auto& [k, s] : keyAndSealed) command += " " + k + " " + s;
    return testing::run(command);
  }

  testing::TempDir dir;
  std::map<std::string, secrets::KeyPair> keys;
  // Empty when no suitable Python was found; the tests that need it check for that and fail with a
  // message.
  std::string python = testing::pythonWithNacl();
};

TEST_F(LicenceCommands, BadWordsAndInputAreRefusedBeforeAnyStoreOpens) {
  // With no licences store at all, every refusal below is still the command's own.
  env.unset("VESK_STORE_LICENCES");
  // Three ways for a grant file to be wrong: valid JSON with a part missing, text that is not
  // JSON, and JSON that is not an object.
  std::string noManagerKey = file("half.json", R"({"sealed":"c2VhbGVk"})");
  std::string notJSON = file("broken.json", "sealed=abc");
  std::string array = file("array.json", "[1]");
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string error;
  };
  // Blank input and no input are told apart: a lone newline is read and trimmed to an empty key,
  // while an empty stream ends before anything was read. Some cases put the flag before the name
  // and some after it, so both orders must parse.
  const std::vector<Case> cases = {
      {"", {"licence"}, "licence add|list|use|release|key|manager|set-grant|refresh|submit-refresh|forget"},
      {"",
       {"licence", "lease"},
       "licence \"lease\"; it is add, list, use, release, key, manager, set-grant, refresh, submit-refresh or forget"},
      {"", {"licence", "add", "openai"}, R"(licence add <vendor> <name> [--serves '{"model":"..."}'])"},
      {"", {"licence", "use", "work", "a"}, "licence use <name> <node> <module>"},
      {"", {"licence", "release", "work"}, "licence release <name> <node> <module>"},
      {"", {"licence", "manager", "work"}, "licence manager <name> <node> <module>"},
      {"", {"licence", "key"}, "licence key <name> [--file <path>]"},
      {"", {"licence", "set-grant"}, "licence set-grant <name> [--file <path>]"},
      {"", {"licence", "refresh", "a", "b"}, "licence refresh <name>"},
      {"", {"licence", "submit-refresh"}, "licence submit-refresh <name> [--access-file <path>] [--grant-file <path>]"},
      {"", {"licence", "forget"}, "licence forget <name>"},
      {"",
       {"licence", "add", "openai", "work", "--serves", "[\"m\"]"},
       "--serves is not JSON: a JSON object was expected, and this is an array"},
      {"", {"licence", "add", "--serves", "{\"model\":", "openai", "work"}, "--serves is not JSON: "},
      {"\n", {"licence", "key", "work"}, "an empty key is not a key"},
      {"", {"licence", "key", "work"}, "nothing was given on standard input: the input ended before anything was read"},
      {"", {"licence", "key", "work", "--file", file("blank.key", "  \n")}, "an empty key is not a key"},
      {"",
       {"licence", "set-grant", "work", "--file", noManagerKey},
       "a sealed refresh token is {sealed, manager_key}, and one part is missing"},
      {R"({"sealed":"", "manager_key":"k"})",
       {"licence", "set-grant", "work"},
       "a sealed refresh token is {sealed, manager_key}, and one part is missing"},
      {"", {"licence", "set-grant", "--file", notJSON, "work"}, "the sealed refresh token is not JSON: "},
      {"",
       {"licence", "set-grant", "work", "--file", array},
       "the sealed refresh token is not JSON: a JSON object was expected, and this is an array"},
      {" \n", {"licence", "submit-refresh", "work"}, "no access token was given, so there is nothing to seal"},
      {"token",
       {"licence", "submit-refresh", "work", "--grant-file", notJSON},
       "the sealed refresh token is not JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Input is replaced even where the case gives none, so a command that does read meets the end
    // of input instead of waiting on a terminal.
    Ran r = fed(c.input, c.args);
    ASSERT_FALSE(r.status);
    // An expected text ending in a colon and a space is matched as a prefix, because what follows
    // is the JSON parser's own wording.
    if (c.error.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(everything(), "") << "nothing was written";
}

TEST_F(LicenceCommands, AKeyIsSealedToEveryHolderAndKeptNowhereInTheClear) {
  const std::string secret = "sk-live-0123456789";
  EXPECT_EQ(ok({"licence", "list"}), "this vesk holds no licences\n");
  EXPECT_EQ(ok({"licence", "add", "openai", "work", "--serves", R"({"model":"m1","base":"https://x"})"}),
            "work (openai) recorded. Nothing uses it yet, and it has no key:\n"
            "  licence use work <node> <module>\n"
            "  licence key work\n");
  // The stored form is normalised as jsonb prints it, with shorter keys first and a space after
  // each colon, so base comes before model although it was given second.
  EXPECT_EQ(lic->exec("select serves::text from licence").text(0, 0), R"({"base": "https://x", "model": "m1"})");
  EXPECT_EQ(ok({"licence", "list"}), "work  (openai)\n  nobody uses it\n");

  // Nobody to seal to: refused, and nothing kept.
  Ran early = fed(secret + "\n", {"licence", "key", "work"});
  EXPECT_EQ(early.error(),
            "nothing uses \"work\" yet, and the vesk does not keep a key it cannot seal to somebody. Put a consumer "
            "on it first, then supply the key");

  // The same words are printed for a licence that has not yet had a key accepted as for a holder
  // who joined after one was sealed.
  const std::string noKeyYet =
      "  It has no key yet — the vesk discarded the plaintext when it was supplied and cannot seal another. Supply "
      "it again:\n  licence key work\n";
  EXPECT_EQ(ok({"licence", "use", "work", "a", "agent"}), "agent on a uses work.\n" + noKeyYet);
  EXPECT_EQ(ok({"licence", "use", "work", "b", "agent"}), "agent on b uses work.\n" + noKeyYet);

  Ran sealed = fed("  " + secret + "  \n", {"licence", "key", "work"});
  ASSERT_TRUE(sealed.status) << sealed.error();
  EXPECT_EQ(sealed.out,
            "sealed to 2 holder(s). The vesk has discarded the key and cannot read it back\n"
            "  run `push` to deliver it\n");
  // The prompt goes to standard error, so standard output carries the result alone.
  EXPECT_EQ(sealed.err, "reading the key from standard input; it is not echoed anywhere\n");
  // The key was fed with blanks around it. Searching for the bare secret would also find a copy
  // stored with those blanks still on.
  EXPECT_EQ(everything().find(secret), std::string::npos) << "the key is stored only sealed";
  // The holder's row records which public key its copy was sealed to, next to the sealed value.
  EXPECT_EQ(lic->exec("select node_key from licence_holder where node = 'a'").text(0, 0), keys["a"].Public);

  // A holder added after the key has none until the key is given again.
  node("c");
  EXPECT_EQ(ok({"licence", "use", "work", "c", "agent"}), "agent on c uses work.\n" + noKeyYet);
  // The missing-key notice is absent this time, which shows that a's sealed copy outlived the
  // second use.
  EXPECT_EQ(ok({"licence", "use", "work", "a", "agent"}), "agent on a uses work.\n") << "using twice changes nothing";
  EXPECT_EQ(ok({"licence", "list"}),
            "work  (openai)\n"
            "  agent on a: has a key\n"
            "  agent on b: has a key\n"
            "  agent on c: has no key — supply it again with `licence key work`\n");

  // Another vendor for the same name keeps the holders and their keys.
  ok({"licence", "add", "anthropic-api-key", "work"});
  // This add gave no --serves, so the earlier object is replaced by an empty one and not merged
  // with it.
  EXPECT_EQ(lic->exec("select vendor || ' ' || serves::text from licence").text(0, 0), "anthropic-api-key {}");
  // The two are a and b; c joined after the key was sealed and still has none.
  EXPECT_EQ(lic->exec("select count(*) from licence_holder where sealed is not null").text(0, 0), "2");

  // Given again from a file, it reaches the newcomer too; each node opens its own copy.
  EXPECT_EQ(ok({"licence", "key", "work", "--file", file("work.key", secret + "\n")}),
            "sealed to 3 holder(s). The vesk has discarded the key and cannot read it back\n"
            "  run `push` to deliver it\n");
  if (python.empty()) {
    // A missing PyNaCl is recorded as a failure and not a skip, yet the release and forget checks
    // below still run.
    ADD_FAILURE() << "python3 with PyNaCl (python3-nacl) is needed for the real-peer check";
  } else {
    // The first three pairs match each node with its own copy. The fourth tries b's key on a's
    // copy and must be refused, which shows the copies are sealed per node and not to a shared
    // key.
    auto opened = nacl({{keys["a"].Private, sealedOf("work", "a")},
                        {keys["b"].Private, sealedOf("work", "b")},
                        {keys["c"].Private, sealedOf("work", "c")},
                        {keys["b"].Private, sealedOf("work", "a")}});
    ASSERT_EQ(opened.status, 0) << opened.out;
    EXPECT_EQ(opened.out, secret + "\n" + secret + "\n" + secret + "\nrefused\n");
  }

  // Releasing: a holder that is not there is no error.
  EXPECT_EQ(ok({"licence", "release", "work", "c", "agent"}),
            "agent on c no longer uses work. Its copy of the key goes on the next push\n");
  // Neither zed nor ghost exists in the inventory, so release succeeds without the name checks
  // that use makes.
  EXPECT_EQ(ok({"licence", "release", "work", "zed", "ghost"}),
            "ghost on zed no longer uses work. Its copy of the key goes on the next push\n");
  EXPECT_EQ(lic->exec("select string_agg(node, ',' order by node) from licence_holder").text(0, 0), "a,b");

  EXPECT_EQ(ok({"licence", "forget", "work"}),
            "work is forgotten, and every record of who held it with it.\n"
            "  The key itself is not the vesk's to revoke — do that where the licence was bought\n");
  EXPECT_EQ(ok({"licence", "list"}), "this vesk holds no licences\n");
  // The text covers holders and grants as well as licences, so an empty result shows that no row
  // outlived the licence it belonged to.
  EXPECT_EQ(everything(), "") << "holders went with it";
}

TEST_F(LicenceCommands, UnknownNamesAndUnsealableHoldersAreRefused) {
  ok({"licence", "add", "openai", "work"});
  // A vendor without an adapter is accepted by add and by use; it is refused once a key has to be
  // handled for it, as a case below expects.
  ok({"licence", "add", "nobody", "odd"});
  ok({"licence", "use", "odd", "a", "agent"});
  // Added by the plain command and not by the node helper, so bare has no sealing key.
  ok({"node", "add", "bare"});
  // a is put on the licence ahead of bare and also sorts before it; the part-way check at the end
  // needs a to be sealed first.
  ok({"licence", "use", "work", "a", "agent"});
  ok({"licence", "use", "work", "bare", "agent"});
  const std::string before = everything();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Where a case breaks two rules, the expected text also fixes which check comes first. The
  // unknown node zed on the static-key licence work is reported as an unknown node, not as a
  // licence that has no manager.
  const std::vector<Case> cases = {
      {{"licence", "use", "ghost", "a", "agent"}, "this vesk has no licence called \"ghost\""},
      {{"licence", "use", "work", "zed", "agent"}, "no node of that name: zed"},
      {{"licence", "use", "work", "a", "nothing"}, "no module of that name: nothing"},
      {{"licence", "manager", "work", "zed", "agent"}, "no node of that name: zed"},
      {{"licence", "manager", "ghost", "a", "agent"}, "this vesk has no licence called \"ghost\""},
      {{"licence", "manager", "work", "", "agent"}, "a manager needs a node and the module on it that refreshes"},
      {{"licence", "manager", "work", "a", " "}, "a manager needs a node and the module on it that refreshes"},
      {{"licence", "manager", "work", "a", "agent"},
       "\"work\" is a static-key licence; only a refreshable-grant licence has a manager, because only it has a "
       "refresh token to hold"},
      {{"licence", "forget", "ghost"}, "this vesk has no licence called \"ghost\""},
      {{"licence", "key", "ghost", "--file", file("k", "key")}, "this vesk has no licence called \"ghost\""},
      {{"licence", "key", "odd", "--file", file("k", "key")},
       "this vesk has no adapter for the vendor \"nobody\"; it knows: anthropic, anthropic-api-key, openai"},
      {{"licence", "set-grant", "ghost", "--file", file("g.json", R"({"sealed":"s","manager_key":"k"})")},
       "this vesk has no licence called \"ghost\""},
      {{"licence", "refresh", "ghost"}, "this vesk has no licence called \"ghost\""},
      {{"licence", "refresh", "work"},
       "\"work\" is a static-key licence and cannot be refreshed; only a refreshable-grant licence has a refresh "
       "token"},
      {{"licence", "submit-refresh", "work", "--access-file", file("t", "tok")},
       "\"work\" is a static-key licence; only a refreshable-grant licence has a refresh to submit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(run(c.args).error(), c.error);
  }
  EXPECT_EQ(everything(), before) << "nothing was half written";

  // A holder that cannot be sealed to stops the key part-way; those before it keep theirs.
  Ran partly = run({"licence", "key", "work", "--file", file("k", "key")});
  EXPECT_EQ(partly.error(),
            "bare has no sealing key, so nothing can be sealed to it — it joins again to get one\n\n"
            "1 holder(s) were sealed before this. Running `licence key work` again with the same key seals the rest "
            "and changes nothing for those already done");
  // a's copy was stored even though the command as a whole reported an error.
  EXPECT_NE(sealedOf("work", "a"), "");
}

TEST_F(LicenceCommands, TheManagerHoldsTheRefreshTokenAndOthersTheAccessToken) {
  ok({"licence", "add", "anthropic", "team"});
  // Refresh checks in steps: first that a manager is named, then that a grant is stored, then that
  // a refresher exists. This test fills in one condition at a time and meets each refusal in turn.
  EXPECT_EQ(
      run({"licence", "refresh", "team"}).error(),
      "\"team\" has no manager named, so there is no node to refresh it. Name one:\n  licence manager team <node>");
  EXPECT_EQ(fed("tok", {"licence", "submit-refresh", "team"}).error(),
            "\"team\" has no manager named, so a refresh cannot be submitted for it. Name one:\n"
            "  licence manager team <node>");
  EXPECT_EQ(ok({"licence", "manager", "team", "a", "agent"}),
            "agent on a holds and refreshes team.\n"
            "  Its refresh token is sealed to a's key — readable by that node alone, not by any other node and not by "
            "this database. Put agent on the licence too so it is delivered the token:\n"
            "  licence use team a agent\n");
  // Naming a as manager did not make it a holder; it has to be put on the licence like b.
  ok({"licence", "use", "team", "a", "agent"});
  ok({"licence", "use", "team", "b", "agent"});

  // The key goes to b alone: the manager is never given an access token.
  EXPECT_EQ(fed("first-access\n", {"licence", "key", "team"}).out,
            "sealed to 1 holder(s). The vesk has discarded the key and cannot read it back\n"
            "  run `push` to deliver it\n");
  EXPECT_EQ(sealedOf("team", "a"), "");
  EXPECT_NE(sealedOf("team", "b"), "");

  EXPECT_EQ(run({"licence", "refresh", "team"}).error(),
            "\"team\" has no refresh token stored yet; its manager a adopts one first (ulvert/hq ADR 0050, Phase C)");
  // Sealed here by the test, as the manager node would do it. The command is handed the finished
  // box and the public key it was sealed to, not the token itself.
  const std::string box = must(secrets::Seal(keys["a"].Public, "refresh-1"));
  // Doubled braces are how fmt writes a literal brace, so the input is an ordinary JSON object
  // with two fields.
  EXPECT_EQ(fed(fmt::format(R"({{"sealed":"{}","manager_key":"{}"}})", box, keys["a"].Public),
                {"licence", "set-grant", "team"})
                .out,
            "the manager now holds a refresh token for team, sealed to that node's key and readable by it alone.\n"
            "  the control plane stored the box without opening it; run `push` to deliver it\n");
  // Box and key must come back exactly as supplied, since a box that was altered could no longer
  // be opened.
  EXPECT_EQ(lic->exec("select sealed || ' ' || manager_key from refresh_grant").text(0, 0),
            box + " " + keys["a"].Public);
  // The missing-key notice is gone although a's own sealed column is still empty: for the manager,
  // the stored grant counts as its key.
  EXPECT_EQ(ok({"licence", "use", "team", "a", "agent"}), "agent on a uses team.\n")
      << "the manager is delivered the refresh token";

  // No refresher is plugged in, even with a manager and a grant; nothing changes.
  const std::string before = everything();
  EXPECT_EQ(run({"licence", "refresh", "team"}).error(),
            "the vendor \"anthropic\" is refreshable-grant but has no refresher plugged in, so its grant cannot be "
            "refreshed in this build (ulvert/hq ADR 0050, Phase C)");
  // A rotated grant that is not JSON is refused before anything is resealed.
  EXPECT_EQ(fed("second-access", {"licence", "submit-refresh", "team", "--grant-file", file("bad.json", "{")})
                .error()
                .substr(0, 38),
            "the sealed refresh token is not JSON: ");
  // Covers both refusals above. The access token in the second was usable, so an unchanged store
  // shows that the grant is parsed before b is resealed.
  EXPECT_EQ(everything(), before);

  // The manager hands a new access token back, with a rotated refresh token.
  const std::string rotated = must(secrets::Seal(keys["a"].Public, "refresh-2"));
  std::string grant =
      file("rotated.json", fmt::format(R"({{"sealed":"{}","manager_key":"{}"}})", rotated, keys["a"].Public));
  // The access token arrives on standard input and the rotated grant from a file, so one command
  // replaces both.
  Ran submitted = fed("second-access\n", {"licence", "submit-refresh", "team", "--grant-file", grant});
  EXPECT_EQ(submitted.out,
            "submitted a refresh for team: a new access token sealed to 1 holder(s), and the rotated refresh token "
            "replaced the stored box, still readable by the manager node alone.\n"
            "  run `push` to deliver it\n");
  // Without a grant file the stored box must stay as it is; the query below still expects the
  // rotated one from the previous submission.
  EXPECT_EQ(ok({"licence", "submit-refresh", "team", "--access-file", file("third", "third-access\n")}),
            "submitted a refresh for team: a new access token sealed to 1 holder(s), and the refresh token was left "
            "with its manager unchanged.\n"
            "  run `push` to deliver it\n");
  EXPECT_EQ(sealedOf("team", "a"), "");
  EXPECT_EQ(lic->exec("select sealed from refresh_grant").text(0, 0), rotated);
  // Looks for each token that has passed through the commands or been sealed by the test,
  // including those that have since been replaced.
  for (const char* plain : {"first-access", "second-access", "third-access", "refresh-1", "refresh-2"}) {
    EXPECT_EQ(everything().find(plain), std::string::npos) << plain;
  }
  if (python.empty()) {
    ADD_FAILURE() << "python3 with PyNaCl (python3-nacl) is needed for the real-peer check";
    return;
  }
  // b's copy must hold the third token, the last one submitted and without its newline. The
  // rotated box is tried with both keys: a's opens it and b's does not.
  auto opened =
      nacl({{keys["b"].Private, sealedOf("team", "b")}, {keys["a"].Private, rotated}, {keys["b"].Private, rotated}});
  ASSERT_EQ(opened.status, 0) << opened.out;
  EXPECT_EQ(opened.out, "third-access\nrefresh-2\nrefused\n") << "the refresh token opens with the manager's key alone";
}

// A refresher plugged in for one test, taken out again when it ends.
class Plugged {
 public:
  explicit Plugged(licences::Refresher r) { licences::RegisterRefresher("anthropic", std::move(r)); }
  // Registering a null refresher takes the vendor's entry out again, so later tests see the state
  // in which none is plugged in.
  ~Plugged() { licences::RegisterRefresher("anthropic", nullptr); }
};

TEST_F(LicenceCommands, ARefreshIsAllOrNothing) {
  ok({"licence", "add", "anthropic", "team"});
  ok({"licence", "manager", "team", "a", "agent"});
  for (const char* n : {"a", "b"}) ok({"licence", "use", "team", n, "agent"});
  node("c");
  ok({"licence", "use", "team", "c", "agent"});
  const std::string box = must(secrets::Seal(keys["a"].Public, "refresh-1"));
  // The grant is stored through the library and not through the command. The temporary Licences
  // lives to the end of this full expression, which is long enough for the call.
  must(licences::SetRefreshGrant(Context::background(), *std::make_unique<licences::Licences>(lic->open("licences")),
                                 "team", box, keys["a"].Public));
  const std::string before = everything();

  // seen and answer are declared before plugged because the refresher holds references to both;
  // they are destroyed after it has been unregistered.
  licences::RefreshInput seen;
  licences::RefreshResult answer{"fresh-access", "", ""};
  Plugged plugged([&](const Context&, const licences::RefreshInput& in) -> Result<licences::RefreshResult> {
    // The input is copied, since the reference is good only during the call and the test reads it
    // after the command has returned.
    seen = in;
    return answer;
  });
  // A rotated token without its key, or no access token: nothing is resealed, holders before
  // the failure included.
  answer.NewSealed = "rotated-box";
  EXPECT_EQ(run({"licence", "refresh", "team"}).error(),
            "the refresh returned a re-sealed refresh token for \"team\" with no manager key");
  // The refresher receives the stored box still sealed, along with the manager and the key it was
  // sealed to.
  EXPECT_EQ(seen.Licence + " " + seen.Manager + " " + seen.Sealed + " " + seen.ManagerKey,
            "team a " + box + " " + keys["a"].Public);
  // A token of blanks counts as none. Assigning the whole struct also clears the rotated box left
  // from the case before, which would otherwise bring its own refusal.
  answer = {" ", "", ""};
  EXPECT_EQ(run({"licence", "refresh", "team"}).error(),
            "the refresh produced no access token for \"team\", so nothing was resealed");
  // b can still be sealed to and c cannot. Had the refresh stored each copy as it went, b could
  // have been left with the new token and c with none; the comparison below rules that out.
  inv->exec("update node set sealing_key = null where name = 'c'");
  answer = {"fresh-access", "", ""};
  EXPECT_EQ(run({"licence", "refresh", "team"}).error(),
            "c has no sealing key, so the new access token cannot be sealed to it");
  EXPECT_EQ(everything(), before);

  // Puts back the same public key, so the private half kept in keys still opens what is sealed to
  // c.
  inv->exec("update node set sealing_key = $1 where name = 'c'", {keys["c"].Public});
  const std::string rotated = must(secrets::Seal(keys["a"].Public, "refresh-2"));
  answer = {"fresh-access", rotated, keys["a"].Public};
  // Three nodes use the licence and a is its manager, so the new access token goes to b and c.
  EXPECT_EQ(ok({"licence", "refresh", "team"}),
            "refreshed team: a new access token sealed to 2 holder(s), and the refresh token left with its manager.\n"
            "  run `push` to deliver it\n");
  EXPECT_EQ(sealedOf("team", "a"), "");
  // The rotated box took the place of the stored one in the same refresh that resealed the
  // holders.
  EXPECT_EQ(lic->exec("select sealed from refresh_grant").text(0, 0), rotated);
  EXPECT_EQ(must(secrets::Open(keys["b"].Private, sealedOf("team", "b"))), "fresh-access");
  EXPECT_EQ(must(secrets::Open(keys["c"].Private, sealedOf("team", "c"))), "fresh-access");
  EXPECT_EQ(everything().find("fresh-access"), std::string::npos);
}

TEST_F(LicenceCommands, AModuleNeedingModelAccessIsPlannedWithItsLicence) {
  // Assigned directly, so that the refusals are plan's to give.
  inv->exec("insert into assignment (node, module) select id, 'agent' from node where name in ('a', 'b')");
  ok({"licence", "add", "openai", "work", "--serves", R"({"model":"m1"})"});
  ok({"licence", "add", "anthropic", "team"});
  Ran refused = run({"plan", "a"});
  // The candidates are listed by name, team before work, although work was added first.
  EXPECT_NE(refused.error().find("agent on a needs \"model-access\" and has not been told which one to use — say "
                                 "which with `licence use <name> a agent`: team, work"),
            std::string::npos)
      << refused.error();

  ok({"licence", "use", "work", "a", "agent"});
  ok({"licence", "key", "work", "--file", file("k", "the-key")});
  std::string plan = ok({"plan", "a"});
  EXPECT_NE(plan.find("  needs model-access from work, for agent\n"), std::string::npos) << plan;

  const std::string sealed = sealedOf("work", "a");
  std::string json = ok({"plan", "a", "--json"});
  // The plan must carry the very box that is in the store for this node, not a fresh sealing of
  // the key.
  EXPECT_NE(json.find("\"sealed\": \"" + sealed + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("/etc/agent/key"), std::string::npos) << json;
  // work is a static-key licence with no manager, so the plan must not mention a manager's key.
  EXPECT_EQ(json.find("manager_public_key"), std::string::npos);

  // The manager of a refreshable licence is told its own public key, and given the refresh token.
  ok({"licence", "manager", "team", "b", "agent"});
  ok({"licence", "use", "team", "b", "agent"});
  const std::string box = must(secrets::Seal(keys["b"].Public, "refresh"));
  ok({"licence", "set-grant", "team", "--file",
      file("g.json", fmt::format(R"({{"sealed":"{}","manager_key":"{}"}})", box, keys["b"].Public))});
  std::string manager = ok({"plan", "b", "--json"});
  // For the manager, the sealed value in the plan is the grant's box, not an access token.
  EXPECT_NE(manager.find("\"sealed\": \"" + box + "\""), std::string::npos) << manager;
  Context ctx = Context::background();
  // Builds the planner in this process, so the resolved need can be checked field by field and not
  // just searched for in printed JSON.
  auto stores = must(openStores(ctx));
  auto planner = must(plannerFor(ctx, *stores));
  for (const char* n : {"a", "b"}) {
    auto planned = must(planner->planFor(ctx, n));
    // Asserted before the first need is taken, because indexing an empty list would be undefined.
    ASSERT_EQ(planned.Resolution.Needs.size(), 1u);
    const catalogue::Needed& need = planned.Resolution.Needs[0];
    EXPECT_TRUE(need.ByRecord);
    EXPECT_EQ(need.Manager, std::string(n) == "b");
    auto key = need.Serves.find("manager_public_key");
    if (std::string(n) == "a") {
      EXPECT_EQ(need.From, "work");
      EXPECT_EQ(need.Sealed, sealed);
      EXPECT_EQ(key, need.Serves.end());
      // dump gives JSON text, so the quotes belong to the expected value.
      EXPECT_EQ(need.Serves.at("model").dump(), "\"m1\"");
    } else {
      EXPECT_EQ(need.From, "team");
      EXPECT_EQ(need.Sealed, box);
      // Stops here if the entry is missing, because the next line reads through the iterator.
      ASSERT_NE(key, need.Serves.end());
      EXPECT_EQ(key->second.dump(), "\"" + keys["b"].Public + "\"");
    }
  }
}

}  // namespace
}  // namespace vesk::controller
