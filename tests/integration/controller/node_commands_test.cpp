// node, identity show and broker show, as an operator sees them.

#include <fstream>
#include <future>

#include "commands.h"
#include "db/process.h"
#include "identity/certs.h"

namespace vesk::controller {
namespace {

using NodeCommands = CommandTest;

std::string idOf(const testsupport::TestDatabase& db, const std::string& name) {
  return db.exec("select id from node where name = $1", {name}).text(0, 0);
}

TEST_F(NodeCommands, AddAndList) {
  EXPECT_EQ(ok({"node", "list"}), "this vesk has no node records yet\n");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"node", "add", "web1", "--adopted"}, {"node", "add", "--adopted=true", "web2"}, {"node", "add", "db1"}}) {
    ok(args);
  }
  std::string added = ok({"node", "add", "--adopted", "web3"});
  EXPECT_EQ(added, "added web3 (" + idOf(*inv, "web3") + "), adopted\n");
  added = ok({"node", "add", "db2"});
  EXPECT_EQ(added, "added db2 (" + idOf(*inv, "db2") + ")\n");

  // Heard from: never; 181 s ago; 47h59m ago; 48 h ago; just now.
  inv->exec(
      "update node set created = now() - (interval '1 minute' * "
      "  array_position(array['web1','web2','db1','web3','db2'], name))");
  inv->exec("update node set last_seen = now() - interval '181 seconds' where name = 'web2'");
  inv->exec("update node set last_seen = now() - interval '47 hours 59 minutes' where name = 'db1'");
  inv->exec("update node set last_seen = now() - interval '48 hours' where name = 'web3'");
  inv->exec("update node set last_seen = now() where name = 'db2'");
  // Ordered by creation: the later the minute subtracted, the earlier.
  std::string want;
  using Line = std::tuple<std::string, std::string, std::string>;
  for (const auto& [name, heard, kind] : std::vector<Line>{{"db2", "here", "converged"},
                                                           {"web3", "out of touch 2d", "adopted"},
                                                           {"db1", "out of touch 47h", "converged"},
                                                           {"web2", "out of touch 3m", "adopted"},
                                                           {"web1", "never spoken", "adopted"}}) {
    want += fmt::format("{:<20} {:<14} {:<9} {}\n", name, heard, kind, idOf(*inv, name));
  }
  EXPECT_EQ(ok({"node", "list"}), want);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"node", "add", "db1"}, "a node of that name already exists: db1"},
      {{"node", "add"}, "node add <name> [--adopted]"},
      {{"node", "add", "a", "b"}, "node add <name> [--adopted]"},
      {{"node", "add", " "}, "a node needs a name: it is how a token is issued for it"},
      {{"node", "list", "extra"}, "node list"},
      {{"node"},
       "node add <name>, node list, node show <name>, or node public-domain <name> — what it is now; <name> <domain> "
       "to set it; <name> --clear to take it away"},
      {{"node", "forget", "db1"}, "node has no \"forget\"; it has add, list, show, public-domain, account and remove"},
      {{"node", "add", "web_4"},
       "\"web_4\" cannot name a node: its name becomes its broker account and its queue, so it is lower-case "
       "letters, digits and dashes, starts with a letter or a digit, and is at most 63 characters"},
      {{"node", "add", "Web4"},
       "\"Web4\" cannot name a node: its name becomes its broker account and its queue, so it is lower-case "
       "letters, digits and dashes, starts with a letter or a digit, and is at most 63 characters"},
      {{"node", "add", "web.4"},
       "\"web.4\" cannot name a node: its name becomes its broker account and its queue, so it is lower-case "
       "letters, digits and dashes, starts with a letter or a digit, and is at most 63 characters"},
      {{"node", "add", std::string(64, 'a')},
       quote(std::string(64, 'a')) +
           " cannot name a node: its name becomes its broker account and its queue, so it is lower-case letters, "
           "digits and dashes, starts with a letter or a digit, and is at most 63 characters"},
      {{"token", "issue", "--new", "web_4"},
       "\"web_4\" cannot name a node: its name becomes its broker account and its queue, so it is lower-case "
       "letters, digits and dashes, starts with a letter or a digit, and is at most 63 characters"},
  };
  for (const auto& c : refused) {
    Ran r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "5");

  Ran flag = run({"node", "add", "web9", "--bogus"});
  EXPECT_EQ(flag.error(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(
      flag.err.starts_with("Usage of node add:\n  -adopted\n    \tthe machine is in use: keep what is found "
                           "on it until each module is taken\n"))
      << flag.err;
}

TEST_F(NodeCommands, ShowSaysWhatAMachineReported) {
  ok({"node", "add", "web1"});
  EXPECT_EQ(ok({"node", "show", "web1"}),
            "web1\n"
            "  last heard from   never spoken\n"
            "  mode              converged\n"
            "\n"
            "  this machine has never said what it can do, so everything requiring a\n"
            "  capability is refused here — run the host on it\n");

  inv->exec(R"(update node set profile = '{"capabilities": []}', last_seen = now() - interval '3 hours',
                public_domain = 'example.org')");
  EXPECT_EQ(ok({"node", "show", "web1"}),
            "web1\n"
            "  last heard from   out of touch 3h\n"
            "  mode              converged\n"
            "  public domain     example.org\n"
            "\n"
            "  it reported no capabilities at all\n");

  inv->exec(R"(update node set last_seen = now(), profile = '{"capabilities": [
                 {"name": "docker", "present": true, "detail": "24.0.7"},
                 {"name": "gpu", "present": false, "detail": "no device"}]}')");
  inv->exec(R"(insert into module (name, manifest) values ('web', '{}'), ('cache', '{}'))");
  inv->exec("insert into assignment (node, module) select id, m from node, unnest(array['web', 'cache']) m");
  EXPECT_EQ(ok({"node", "show", "web1"}),
            "web1\n"
            "  last heard from   here\n"
            "  mode              converged\n"
            "  public domain     example.org\n"
            "\n"
            "  what it can do, as it reported:\n"
            "    yes  docker               24.0.7\n"
            "    no   gpu                  no device\n"
            "\n"
            "  assigned: cache, web\n");

  EXPECT_EQ(run({"node", "show"}).error(), "node show <name>");
  EXPECT_EQ(run({"node", "show", "a", "b"}).error(), "node show <name>");
  EXPECT_EQ(run({"node", "show", "web9"}).error(), "no node of that name: web9");
}

TEST_F(NodeCommands, PublicDomainAndAccount) {
  ok({"node", "add", "web1"});
  const std::string none = "web1 has no public domain, so it composes no routed names\n";
  EXPECT_EQ(ok({"node", "public-domain", "web1"}), none + "  `node public-domain web1 <domain>` gives it one\n");
  EXPECT_EQ(ok({"node", "public-domain", "web1", "example.org"}),
            "web1 composes its routed names under example.org\n  run `push web1` to send it\n");
  EXPECT_EQ(ok({"node", "public-domain", "web1"}), "web1 composes its routed names under example.org\n");
  EXPECT_EQ(ok({"node", "public-domain", "--clear", "web1"}), none + "  run `push web1` to take them off it\n");
  EXPECT_EQ(inv->exec("select public_domain is null from node").text(0, 0), "t");

  const std::string shape =
      "node public-domain <name> — what it is now; <name> <domain> to set it; <name> --clear to take it away";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"node", "public-domain", "web1", "example.org", "--clear"},
       "give web1 a domain or --clear, not both: \"example.org\" and --clear say opposite things and the vesk will "
       "not choose between them"},
      {{"node", "public-domain"}, shape},
      {{"node", "public-domain", "a", "b", "c"}, shape},
      {{"node", "public-domain", "web9"}, "no node of that name: web9"},
      {{"node", "public-domain", "web9", "x.org"}, "no node of that name: web9"},
      {{"node", "account"},
       "node account <name> — what it is now; node account <name> <account> [home] — set it (home defaults to "
       "/home/<account>)"},
      {{"node", "account", "web1", "a", "b", "c"},
       "node account <name> — what it is now; node account <name> <account> [home] — set it (home defaults to "
       "/home/<account>)"},
      {{"node", "account", "web9"}, "no node of that name: web9"},
  };
  for (const auto& c : refused) EXPECT_EQ(run(c.args).error(), c.error) << c.args.size();

  EXPECT_EQ(ok({"node", "account", "web1"}),
            "web1 has no operator account known\n  `node account web1 <account>` sets it\n");
  EXPECT_EQ(ok({"node", "account", "web1", "ada"}),
            "web1 logs a person in as ada\n  run `push web1` once ssh-client is assigned, to send its operator "
            "config\n");
  EXPECT_EQ(ok({"node", "account", "web1"}), "web1 logs a person in as ada (home /home/ada)\n");
  ok({"node", "account", "web1", "root"});
  EXPECT_EQ(ok({"node", "account", "web1"}), "web1 logs a person in as root (home /root)\n");
  ok({"node", "account", "web1", "ada", "/srv/ada"});
  EXPECT_EQ(ok({"node", "account", "web1"}), "web1 logs a person in as ada (home /srv/ada)\n");
}

using testsupport::Outcome;

Outcome binary(const std::string& args, const testsupport::TestDatabase& inv, const testsupport::TestDatabase& id) {
  return testsupport::runShell("env -i VESK_STORE_INVENTORY=" + testsupport::shellQuote(inv.conninfo()) +
                               " VESK_STORE_IDENTITY=" + testsupport::shellQuote(id.conninfo()) + " " +
                               VESK_CONTROLLER_BINARY + " " + args);
}

TEST_F(NodeCommands, IdentityShowInTwoProcessesAtOnceEndsWithOneKey) {
  auto a = std::async(std::launch::async, [&] { return binary("identity show", *inv, *id); });
  auto b = std::async(std::launch::async, [&] { return binary("identity show", *inv, *id); });
  Outcome ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(ra.out, rb.out);
  EXPECT_EQ(id->exec("select count(*) from signing_key").text(0, 0), "1");

  auto row = id->exec("select id, encode(sha256(public), 'hex'), extract(epoch from created)::text from signing_key");
  std::istringstream lines(ra.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 6u) << ra.out;
  EXPECT_EQ(got[0], "signing key   " + row.text(0, 0));
  EXPECT_EQ(got[1], "fingerprint   " + row.text(0, 1));
  EXPECT_EQ(row.text(0, 1).size(), 64u);
  ASSERT_TRUE(got[2].starts_with("created       "));
  auto created = parseTime(got[2].substr(14));
  ASSERT_TRUE(created) << got[2];
  EXPECT_NEAR(std::chrono::duration<double>(created->time_since_epoch()).count(), std::stod(row.text(0, 2)), 1e-5);
  EXPECT_EQ(got[3], "");
  EXPECT_EQ(got[4], "The public half of this travels in every enrolment token. A node believes a");
  EXPECT_EQ(got[5], "declaration because it carries a signature this key made (ulvert/hq ADR 0004).");

  EXPECT_EQ(ok({"identity", "show"}), ra.out) << "established once, then only read";
  EXPECT_EQ(run({"identity"}).error(), "identity show");
  EXPECT_EQ(run({"identity", "show", "more"}).error(), "identity show");
}

TEST_F(NodeCommands, BrokerShow) {
  EXPECT_EQ(ok({"broker", "show"}),
            "no broker configured. Set VESK_BROKER_ADDRESS and VESK_BROKER_CERTIFICATE.\n\n"
            "Until then tokens carry the signing key and the one-time secret, and say what they\n"
            "are missing. They cannot be used to join.\n");
  EXPECT_EQ(run({"broker"}).error(), "broker show");
  EXPECT_EQ(run({"broker", "list"}).error(), "broker show");

  env.set("VESK_BROKER_ADDRESS", "broker.example:5671");
  EXPECT_EQ(run({"broker", "show"}).error(),
            "VESK_BROKER_ADDRESS and VESK_BROKER_CERTIFICATE must be set together — an address with nothing to check "
            "the certificate against is a node connecting to whatever answers");

  const std::string path = testing::TempDir() + "broker-show-" + std::to_string(getpid()) + ".pem";
  std::ofstream(path) << identity::NewAuthority(std::chrono::system_clock::now())->Certificate;
  env.set("VESK_BROKER_CERTIFICATE", path);
  std::string out = ok({"broker", "show"});
  ASSERT_TRUE(out.starts_with("address       broker.example:5671\nfingerprint   sha256:")) << out;
  EXPECT_TRUE(
      out.ends_with("\n\nThe fingerprint is computed from the certificate on disk, never configured. A\n"
                    "node checks it before sending anything (ulvert/hq ADR 0004).\n"));
}

}  // namespace
}  // namespace vesk::controller
