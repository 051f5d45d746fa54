// token issue: what is printed, what the token carries, and what is refused.
#include <fstream>

#include "commands.h"
#include "identity/certs.h"
#include "secrets/codec.h"
#include "token/token.h"

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using TokenCommands = CommandTest;

// The parts of token issue's output.
struct Printed {
  // For a complete token, rest is only the notice that it is shown once. For an incomplete one it
  // also lists what is missing.
  std::string head, token, rest;
};
// The token stands alone between blank lines, indented by two spaces. The separator is 4
// characters long, so the token starts at first + 4 and runs to the next blank line. Output
// without the separator gives three empty parts, which the callers' checks then reject.
Printed split(const std::string& out) {
  Printed p;
  auto first = out.find("\n\n  ");
  if (first == std::string::npos) return p;
  p.head = out.substr(0, first);
  auto end = out.find("\n\n", first + 4);
  p.token = out.substr(first + 4, end - first - 4);
  p.rest = out.substr(end + 2);
  return p;
}

// Follows every issued token. Tests put it in front of the expected list of missing parts, or
// compare it alone when nothing is missing.
const std::string kOnlyTime = "This is the only time it is shown. What is stored is a hash of the secret.\n";

TEST_F(TokenCommands, AnIncompleteTokenSaysWhatItLacks) {
  // Taken before the command runs so that it gives a lower bound for the expiry. The upper bound
  // is taken after the command returns.
  const auto before = std::chrono::system_clock::now();
  Ran r = run({"token", "issue", "--new", "web1", "--for", "30m"});
  ASSERT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.err, "");
  Printed p = split(r.out);
  ASSERT_TRUE(p.head.starts_with("token for web1, usable once, until ")) << r.out;
  auto until = parseTime(p.head.substr(std::string("token for web1, usable once, until ").size()));
  ASSERT_TRUE(until) << p.head;
  // The printed time has whole seconds only. Started at 10:00:00.7 with 30m, the command may print
  // 10:30:00, which is below the exact bound of 10:30:00.7, so the bound is rounded down as well.
  // The upper bound needs no rounding, because dropping a fraction can only make the time earlier.
  EXPECT_GE(*until, std::chrono::floor<std::chrono::seconds>(before + 30min));
  EXPECT_LE(*until, std::chrono::system_clock::now() + 30min);
  // Formatting the parsed time again must give the same text, which catches a lost or wrong offset
  // that a comparison of instants would not show.
  EXPECT_EQ(formatTime(*until), p.head.substr(p.head.rfind(' ') + 1)) << "RFC 3339 with the local offset";

  // With no broker settings at all, the token is still issued and the command succeeds. The output
  // names each gap and ends with the settings that would fill them.
  EXPECT_EQ(p.rest, kOnlyTime +
                        "\nINCOMPLETE — this token cannot be used to join anything yet. Missing:\n"
                        "  - the broker's address — there is nowhere to connect to\n"
                        "  - the broker certificate's fingerprint — nothing to check the connection against\n"
                        "  - the node's broker account — VESK_BROKER_MANAGEMENT is not set, so none was made, and "
                        "the broker refuses the machine\n"
                        "\nSet VESK_BROKER_ADDRESS, VESK_BROKER_CERTIFICATE and VESK_BROKER_MANAGEMENT once the "
                        "broker is raised.\n");

  auto t = token::Decode(p.token);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->Node, "web1");
  EXPECT_FALSE(t->Adopted);
  // The signer in the token has to be the public key held in the identity store, as raw bytes,
  // because that is what the joining machine is given to check against.
  EXPECT_EQ(t->Signer, id->exec("select public from signing_key").bytes(0, 0));
  EXPECT_EQ(t->Secret.size(), 43u);
  auto stored = inv->exec("select secret, extract(epoch from expires)::bigint from enrolment_token");
  // Only the hash is stored, so the secret cannot be read back from the inventory. Recomputing it
  // from the decoded token ties the row to the text that was printed.
  EXPECT_EQ(stored.text(0, 0), secrets::sha256Hex(t->Secret));
  // The stored expiry must be the one printed, to the second, or the machine would be refused
  // earlier or later than its operator was told.
  EXPECT_EQ(*stored.integer(0, 1), std::chrono::floor<std::chrono::seconds>(until->time_since_epoch()).count());
  // A node added by --new without --adopted starts out converged, in agreement with the flag in
  // the token.
  EXPECT_EQ(inv->exec("select adopted from node where name = 'web1'").text(0, 0), "f");
}

TEST_F(TokenCommands, WithTheBrokerConfiguredTheTokenIsComplete) {
  const std::string path = testing::TempDir() + "token-broker-" + std::to_string(getpid()) + ".pem";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any command reads it.
  std::ofstream(path) << identity::NewAuthority(std::chrono::system_clock::now())->Certificate;
  env.set("VESK_BROKER_ADDRESS", "broker.example:5671");
  env.set("VESK_BROKER_CERTIFICATE", path);
  ok({"node", "add", "--adopted", "web1"});

  // On the current bus the machine joins through the broker account the management interface
  // makes: without it, a token that carries everything still cannot join.
  Printed without = split(ok({"token", "issue", "--node", "web1"}));
  // The address and certificate are set now, so the broker account is the one gap left, and the
  // closing line names only the setting for it.
  EXPECT_EQ(without.rest, kOnlyTime +
                              "\nINCOMPLETE — this token cannot be used to join anything yet. Missing:\n"
                              "  - the node's broker account — VESK_BROKER_MANAGEMENT is not set, so none was made, "
                              "and the broker refuses the machine\n"
                              "\nSet VESK_BROKER_MANAGEMENT once the broker is raised.\n");
  // Complete() looks only at what the token carries. The account is made on the broker's side, so
  // the command can call a token incomplete although its text has everything.
  EXPECT_TRUE(token::Decode(without.token)->Complete()) << "the text itself lacks nothing";

  // On the new bus the machine's credential is minted when it enrols.
  const std::string nats = testing::TempDir() + "token-nats-" + std::to_string(getpid());
  std::ofstream(nats) << "nats://127.0.0.1:4222\n";
  // VESK_BROKER_MANAGEMENT is still not set. Pointing the command at this file is the only change,
  // and it is enough to remove the gap reported above.
  env.set("VESK_BUS_NATS_FILE", nats);
  std::string out = ok({"token", "issue", "--node", "web1", "--adopted"});
  Printed p = split(out);
  EXPECT_TRUE(p.head.starts_with("token for web1, joining adopted, usable once, until ")) << out;
  // The rest is compared whole, so any "INCOMPLETE" section would fail the test.
  EXPECT_EQ(p.rest, kOnlyTime);
  auto t = token::Decode(p.token);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Complete());
  EXPECT_TRUE(t->Adopted);
  EXPECT_EQ(t->Broker, "broker.example:5671");
  EXPECT_TRUE(t->Fingerprint.starts_with("sha256:"));

  // The newest token is the one that counts; the one before is ended.
  ok({"token", "issue", "--node", "web1"});
  // This is the third token issued for web1. Only one is unexpired, so issuing a token also ends
  // those before it.
  EXPECT_EQ(inv->exec("select count(*) from enrolment_token where expires > now()").text(0, 0), "1");

  // Broker settings that cannot be read refuse the token before it is recorded, so the token
  // already out stays usable.
  const std::string live = inv->exec("select secret from enrolment_token where expires > now()").text(0, 0);
  env.set("VESK_BROKER_CERTIFICATE", testing::TempDir() + "no-such.pem");
  Ran broken = run({"token", "issue", "--node", "web1"});
  EXPECT_TRUE(broken.error().starts_with("cannot read the broker's certificate at ")) << broken.error();
  EXPECT_EQ(broken.out, "");
  // Had the command ended the old token before reading the certificate, this query would find no
  // live token, or a different one.
  EXPECT_EQ(inv->exec("select secret from enrolment_token where expires > now()").text(0, 0), live);
}

TEST_F(TokenCommands, RefusedShapesAndNames) {
  // web1 is added without --adopted, so it is converged. The case that asks for an adopted token
  // relies on that.
  ok({"node", "add", "web1"});
  const std::string exactlyOne =
      "give exactly one of --node <name> or --new <name>: the first is a machine the vesk already has a record for, "
      "the second is one it has never seen";
  // The cases cover wrong words, --node and --new given both or not at all, names that do not fit
  // the flag, an adopted token for a converged node, and lifetimes that are zero or cannot be
  // parsed.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"token"}, "token issue --node <name>, or token issue --new <name>"},
      {{"token", "make"}, "token issue --node <name>, or token issue --new <name>"},
      {{"token", "issue", "web1"}, exactlyOne},
      {{"token", "issue"}, exactlyOne},
      {{"token", "issue", "--node", "web1", "--new", "web2"}, exactlyOne},
      {{"token", "issue", "--node", "web1", "extra"}, "token issue --node <name>, or token issue --new <name>"},
      {{"token", "issue", "--node", "web9"}, "no node of that name: web9"},
      {{"token", "issue", "--new", "web1"}, "a node of that name already exists: web1"},
      {{"token", "issue", "--node", "web1", "--adopted"},
       "web1 is converged, and a token does not change that: run `adopt web1` to return it to adopted, then issue "
       "the token without --adopted"},
      {{"token", "issue", "--new", "web2", "--for", "0"},
       "a token needs a lifetime: one that never expires is a permanent credential, which is the thing this is "
       "designed not to be"},
      {{"token", "issue", "--node", "web1", "--for", "soon"}, "invalid value \"soon\" for flag -for: parse error"},
  };
  for (const auto& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // Leaving out both flags is a choice the command itself rejects, so no usage text is printed
  // with the error.
  EXPECT_EQ(run({"token", "issue", "web1"}).err, "") << "a missing flag is not a flag error";
  // The one node is web1 from the first line. The case with --new web2 and a lifetime of 0 would
  // make it two if the node were added before the lifetime was checked.
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "1") << "nothing was added by a refused issue";
  EXPECT_EQ(inv->exec("select count(*) from enrolment_token").text(0, 0), "0");
}

}  // namespace
}  // namespace vesk::controller
