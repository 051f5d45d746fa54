// push and declare on the real broker, with stand-in node agents at the other end: what they
// print, what the agents receive, what the inventory records, and what fails how.
#include <gtest/gtest.h>

#include <algorithm>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "controller/commands.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "db/process.h"
#include "identity/identity.h"
#include "integration/controller/commands.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "link/bus.h"
#include "secrets/sealing.h"

namespace vesk::controller {
namespace {

using testsupport::must;

std::string amqpURL() {
  const char* v = std::getenv("VESK_TEST_AMQP");
  return v ? v : "";
}

// A port on the loopback that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Push : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    if (amqpURL().empty()) {
      if (testsupport::servicesRequired()) GTEST_FAIL() << "VESK_TEST_AMQP is not set";
      GTEST_SKIP() << "VESK_TEST_AMQP is not set (run under scripts/test)";
    }
    for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset("VESK_BROKER_AMQP" + suffix);
    env.set("VESK_BROKER_AMQP", amqpURL());
    // Node names of their own: the broker is shared by every test.
    tag = inv->name().substr(inv->name().size() - 8);
    std::replace(tag.begin(), tag.end(), '_', '-');  // node names take dashes, not underscores
    a = "a-" + tag;
    b = "b-" + tag;
    dir = ::testing::TempDir() + "push-" + inv->name();
    std::filesystem::create_directories(dir);
    ok({"identity", "show"});
    identity::Identity ids(id->open("identity"));
    signer = must(ids.Active(Context::background())).Public;
    ok({"module", "add", file("lib.json", R"({"module":"lib","version":"1",
      "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})")});
    ok({"node", "add", a});
    ok({"node", "add", b});
    ok({"assign", a, "lib"});
    agentA = agent(a);
    agentB = agent(b);
  }
  void TearDown() override {
    for (auto* ag : {agentA.get(), agentB.get()})
      if (ag) (void)ag->Leave(Context::background());
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::unique_ptr<testsupport::StandInAgent> agent(const std::string& node) {
    return must(testsupport::StandInAgent::Start(Context::background(), amqpURL(), node, signer));
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  testsupport::Received next(testsupport::StandInAgent& ag) {
    auto r = must(ag.Next(Context::background(), std::chrono::seconds(5)));
    if (!r) throw std::runtime_error("nothing arrived");
    return *r;
  }
  bool nothingMore(testsupport::StandInAgent& ag) {
    return !must(ag.Next(Context::background(), std::chrono::milliseconds(300))).has_value();
  }
  std::string sent(const std::string& node) {
    return inv->exec("select coalesce(sent, '') from node where name = $1", {node}).text(0, 0);
  }
  std::string nodeID(const std::string& node) {
    return inv->exec("select id from node where name = $1", {node}).text(0, 0);
  }
  void report(const std::string& node, const std::string& digest, std::map<std::string, std::string> failed = {}) {
    link::Report r{.Node = node, .Failed = std::move(failed), .Declared = digest};
    inventory::Inventory records(inv->open());
    must(inventory::RecordDoing(Context::background(), records, nodeID(node), testsupport::DoingFrom(r, nodeID(node))));
  }

  std::string tag, a, b, dir, signer;
  std::unique_ptr<testsupport::StandInAgent> agentA, agentB;
};

TEST_F(Push, EveryNodeIsSentASignedDeclarationAndItsDigestIsRecorded) {
  EXPECT_EQ(ok({"push"}), b +
                              " owns nothing now — sent so it drops what it last held\n"
                              "sent " +
                              a +
                              " 1 resource(s)\n"
                              "sent " +
                              b +
                              " 0 resource(s)\n"
                              "\n2 node(s) told\n");
  testsupport::Received got = next(*agentA);
  EXPECT_EQ(got.Digest, sent(a));
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(got.Resources, 1u);
  EXPECT_FALSE(got.OwnsNothing);
  EXPECT_EQ(got.Properties.ContentType, "application/json");
  EXPECT_TRUE(got.Properties.Persistent);

  testsupport::Received empty = next(*agentB);
  EXPECT_EQ(empty.Digest, sent(b));
  EXPECT_EQ(empty.Document, R"({"declaration":1,"owns_nothing":true,"resources":[]})");

  // A verifier that shares no code with this one: PyNaCl, with the key whose fingerprint
  // `identity show` prints.
  std::string shown = ok({"identity", "show"});
  std::string fingerprint = shown.substr(shown.find("fingerprint   ") + 14, 64);
  std::string script = file("verify.py", R"(import base64, hashlib, json, sys
import nacl.signing
key = bytes.fromhex(open(sys.argv[1]).read())
assert hashlib.sha256(key).hexdigest() == sys.argv[2], "the key is not the one identity show names"
signed = json.load(open(sys.argv[3]))
document = base64.b64decode(signed["declaration"], validate=True)
nacl.signing.VerifyKey(key).verify(document, base64.b64decode(signed["signature"], validate=True))
print(hashlib.sha256(document).hexdigest())
)");
  std::string keyHex;
  for (unsigned char c : signer) keyHex += fmt::format("{:02x}", c);
  auto ran = testsupport::runShell("/usr/bin/python3 " + script + " " + file("key", keyHex) + " " + fingerprint + " " +
                                   file("signed.json", got.Body));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, sent(a) + "\n");
}

TEST_F(Push, ANamedNodeIsSentAloneWhenItChangesNoOther) {
  // a was never sent anything, and pushing b changes nothing of it: it is left to `push --behind`.
  EXPECT_EQ(ok({"push", b}), b + " owns nothing now — sent so it drops what it last held\nsent " + b +
                                 " 0 resource(s)\n\n1 node(s) told\n");
  EXPECT_EQ(next(*agentB).Digest, sent(b));
  EXPECT_TRUE(nothingMore(*agentA));
  EXPECT_EQ(sent(a), "");
}

TEST_F(Push, ANamedNodeCascadesToEveryNodeItChangedAndToNoOther) {
  {
    inventory::Inventory records(inv->open());
    std::ostringstream quiet;
    must(registerProvided(Context::background(), records, quiet));
  }
  // pg's machine port is chosen at its first push, and both its consumers bind to it; notes also
  // keeps a secret of its own that only its own push makes.
  ok({"module", "add",
      file("pg.json", R"({"module":"pg","version":"1",
      "provides":[{"name":"postgres-database","scope":"vesk"}],"serves":{"postgres-database":{"port":5432}},
      "listens":[{"port":5432,"from":"vesk","why":"its consumers"}],
      "resources":[{"id":"pg","type":"container","image":"pg@sha256:)" +
                          std::string(64, '1') + R"(",
                    "ports":["5432"]}]})")});
  ok({"module", "add", file("app.json", R"({"module":"app","version":"1","slug":"ap","requires":["postgres-database"],
      "binds":{"postgres-database":"/etc/app/db.json"},
      "resources":[{"id":"app-conf","type":"file","path":"/etc/app.conf","content":"a\n"}]})")});
  ok({"module", "add",
      file("notes.json", R"({"module":"notes","version":"1","slug":"nt","requires":["postgres-database"],
      "binds":{"postgres-database":"/etc/notes/db.json"},"own-secrets":{"session":"/run/notes/session"},
      "resources":[{"id":"notes-conf","type":"file","path":"/etc/notes.conf","content":"n\n"}]})")});
  const std::string d = "d-" + tag, c = "c-" + tag;
  ok({"node", "add", d});
  auto agentD = agent(d);
  for (const std::string& n : {d, a, b}) {
    inv->exec("update node set sealing_key = $1, overlay_key = $2 where name = $3",
              {must(secrets::Keypair()).Public, must(secrets::Keypair()).Public, n});
    if (n == d) {
      ok({"overlay", "place", n, "--hub", "--endpoint", "198.51.100.1:51820"});
    } else {
      ok({"overlay", "place", n, "--site", "lab"});
    }
    ok({"assign", n, "networking"});
  }
  ok({"assign", d, "pg"});
  ok({"assign", a, "app"});
  ok({"assign", b, "notes"});
  ok({"node", "add", c});  // never joins, runs nothing, and nothing links it to the others

  std::string out = ok({"push", d});
  auto cascade = out.find("\nthis push left ");
  ASSERT_NE(cascade, std::string::npos) << out;
  EXPECT_TRUE(out.substr(cascade).starts_with(
      "\nthis push left " + a + ", " + b +
      " behind — a provision granted from there, or a declaration since changed; sending it too\nsent " + a + " "))
      << out;
  EXPECT_NE(out.find("\nsent " + b + " "), std::string::npos) << out;
  EXPECT_EQ(out.find(c), std::string::npos) << out;
  EXPECT_EQ(next(*agentD).Digest, sent(d));
  EXPECT_EQ(next(*agentA).Digest, sent(a));
  EXPECT_EQ(next(*agentB).Digest, sent(b));
  // Once they are sent, a push changing nobody else sends only its node.
  std::string again = ok({"push", a});
  EXPECT_TRUE(again.ends_with(" resource(s)\n\n1 node(s) told\n")) << again;
  EXPECT_EQ(again.find("this push left"), std::string::npos) << again;
  EXPECT_EQ(next(*agentA).Digest, sent(a));
  (void)agentD->Leave(Context::background());
}

TEST_F(Push, WhatANodeCannotHostIsSaidAndTheRestIsSent) {
  ok({"module", "add", file("gpu.json", R"({"module":"gpuapp","version":"1","capabilities":["gpu"],
      "resources":[{"id":"gpu-conf","type":"file","path":"/etc/gpu.conf","content":"g\n"}]})")});
  ok({"assign", a, "gpuapp"});
  std::string out = ok({"push", a});
  EXPECT_TRUE(out.starts_with(a + " not applied — gpuapp needs the capability \"gpu\" and " + a +
                              " does not have it — this is the wrong machine, not a missing module\nsent " + a +
                              " 1 resource(s)\n"))
      << out;
}

TEST_F(Push, ANodeNotInTheInventoryIsAnErrorAndNothingIsSent) {
  Ran r = run({"push", "ghost-" + tag});
  EXPECT_EQ(r.error(), "no node of that name: ghost-" + tag);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(nothingMore(*agentA));
  EXPECT_TRUE(nothingMore(*agentB));
  EXPECT_EQ(sent(a), "");
}

TEST_F(Push, WaitEndsOnlyOnAReportAboutWhatWasSent) {
  ok({"push"});
  (void)next(*agentA);
  (void)next(*agentB);
  auto pushing = std::async(std::launch::async, [&] { return run({"push", a, "--wait", "20s"}); });
  testsupport::Received got = next(*agentA);
  // A report on an older declaration does not end the wait; the right one does, through the
  // bus and the inbox as serve would take it.
  report(a, std::string(64, '0'));
  EXPECT_EQ(pushing.wait_for(std::chrono::milliseconds(1200)), std::future_status::timeout);
  auto inbox = must(testsupport::StandInInbox::Start(Context::background(), amqpURL()));
  must(agentA->Report(Context::background(), link::Report{.Node = a, .Applied = {"lib-conf"}, .Declared = got.Digest}));
  auto heard = must(inbox->NextReport(Context::background(), a, std::chrono::seconds(5)));
  ASSERT_TRUE(heard);
  report(a, heard->Declared);
  Ran r = pushing.get();
  EXPECT_TRUE(r.status) << r.error();
  EXPECT_EQ(r.out, "sent " + a + " 1 resource(s)\n\n1 node(s) told\n" + a + " applied it\n");
}

TEST_F(Push, WaitFailsOnAFailedReportAndOnSilence) {
  auto pushing = std::async(std::launch::async, [&] { return run({"push", a, "--wait=20s"}); });
  testsupport::Received got = next(*agentA);
  report(a, got.Digest, {{"lib-conf", "disk full"}});
  Ran r = pushing.get();
  EXPECT_EQ(r.error(), a + " applied what it was sent but 1 resource(s) failed");

  // The same declaration again: the report about the last send does not answer this one.
  EXPECT_EQ(run({"push", a, "--wait", "1s"}).error(),
            a + " did not report applying what it was sent within 1s (it may still be converging; check `status`)");
  EXPECT_EQ(next(*agentA).Digest, got.Digest);

  pushing = std::async(std::launch::async, [&] { return run({"push", a, "--wait", "20s"}); });
  EXPECT_EQ(next(*agentA).Digest, got.Digest);
  link::Report refused{.Node = a, .Refused = "no room", .Declared = got.Digest};
  inventory::Inventory records(inv->open());
  must(inventory::RecordDoing(Context::background(), records, nodeID(a), testsupport::DoingFrom(refused, nodeID(a))));
  EXPECT_EQ(pushing.get().error(), a + " refused what it was sent: no room");

  Ran silent = run({"push", b, "--wait", "1s"});
  EXPECT_EQ(silent.error(), b + " did not report applying what it was sent within 1s (it may still be converging; "
                                "check `status`)");
}

TEST_F(Push, BehindWithEverythingAppliedConnectsToNoBus) {
  ok({"push"});
  report(a, next(*agentA).Digest);
  report(b, next(*agentB).Digest);
  env.set("VESK_BROKER_AMQP", "amqp://guest:guest@127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(ok({"push", "--behind"}), "every machine is doing what it was told\n");

  // A failed node is behind, and so is one whose declaration changed.
  env.set("VESK_BROKER_AMQP", amqpURL());
  report(b, sent(b), {{"x", "broken"}});
  EXPECT_EQ(ok({"push", "--behind"}), b + " owns nothing now — sent so it drops what it last held\nsent " + b +
                                          " 0 resource(s)\n\n1 node(s) told\n");

  // A failure older than six hours is pushed again, with a word that time will not fix it.
  report(b, sent(b), {{"x", "broken"}});
  inv->exec("update node_report set at = now() - interval '7 hours' where node = $1", {nodeID(b)});
  std::string out = ok({"push", "--behind"});
  EXPECT_TRUE(out.starts_with(b + " has been failed since ")) << out;
  EXPECT_NE(out.find("; pushing again anyway, but the cause is unlikely to be timing\n"), std::string::npos) << out;
}

TEST_F(Push, ANodeThatHasNotJoinedIsSaidOnceAndFailsOnlyAPushNamingIt) {
  std::string c = "c-" + tag;
  ok({"node", "add", c});
  const std::string notJoined = c + " has not joined yet; nothing was sent to it\n";
  EXPECT_EQ(ok({"push"}), b + " owns nothing now — sent so it drops what it last held\n" + c +
                              " owns nothing now — sent so it drops what it last held\n"
                              "sent " +
                              a + " 1 resource(s)\nsent " + b + " 0 resource(s)\n" + notJoined + "\n2 node(s) told\n");
  EXPECT_EQ(sent(c), "");
  EXPECT_EQ(next(*agentA).Digest, sent(a));
  EXPECT_EQ(next(*agentB).Digest, sent(b));

  // It stays behind, and `push --behind` says so without failing; a push of another node leaves
  // it out, since nothing links them.
  EXPECT_EQ(ok({"push", "--behind"}),
            c + " owns nothing now — sent so it drops what it last held\n" + notJoined + "\n0 node(s) told\n");
  EXPECT_EQ(ok({"push", a}), "sent " + a + " 1 resource(s)\n\n1 node(s) told\n");
  EXPECT_EQ(next(*agentA).Digest, sent(a));

  // Named, it fails as a push that cannot deliver.
  Ran r = run({"push", c});
  EXPECT_EQ(r.error(), "1 node(s) could not be resolved and were not sent. 0 other node(s) were:\n\n" + c + ":\n" + c +
                           " has no queue on the broker yet — it has not joined, so nothing was delivered");
  std::string doc = file("d.json", R"({"declaration":1,"resources":[]})");
  EXPECT_EQ(run({"declare", c, doc}).error(),
            c + " has no queue on the broker yet — it has not joined, so nothing was delivered");
}

// The all-or-nothing sending of the acts that change several nodes at once.
TEST_F(Push, SendToSendsEveryNamedNodeOrNone) {
  const Context ctx = Context::background();
  auto stores = must(openStores(ctx));

  // One name cannot be composed: nothing is published to the others, nothing recorded.
  std::ostringstream refused;
  Status none = sendTo(ctx, *stores, {a, "ghost-" + tag}, refused);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(
      none.error().text().starts_with("nothing was sent. 1 machine(s) could not be resolved:\n\nghost-" + tag + ":\n"))
      << none.error().text();
  EXPECT_TRUE(nothingMore(*agentA));
  EXPECT_EQ(sent(a), "");

  // Every name composes: each is sent and recorded.
  std::ostringstream out;
  ASSERT_TRUE(sendTo(ctx, *stores, {a, b}, out).has_value());
  EXPECT_EQ(out.str(), b + " owns nothing now — sent so it drops what it last held\n  sent " + a +
                           " 1 resource(s)\n  sent " + b + " 0 resource(s)\n");
  EXPECT_EQ(next(*agentA).Digest, sent(a));
  EXPECT_EQ(next(*agentB).Digest, sent(b));

  // A node that has not joined fails the act, naming it.
  std::string c = "c-" + tag;
  ok({"node", "add", c});
  std::ostringstream partly;
  Status unjoined = sendTo(ctx, *stores, {c}, partly);
  ASSERT_FALSE(unjoined.has_value());
  EXPECT_EQ(unjoined.error().text(), link::NoQueue(c).text());
  EXPECT_EQ(sent(c), "");
}

TEST_F(Push, DeclareSendsTheFileAsItIsAndRecordsNothing) {
  std::string bytes = "{ \"declaration\": 1, \"resources\": [ {\"id\": \"x\", \"type\": \"file\"} ] }\n";
  EXPECT_EQ(ok({"declare", a, file("d.json", bytes)}),
            fmt::format("sent {} a signed declaration ({} bytes)\n", a, bytes.size()));
  testsupport::Received got = next(*agentA);
  EXPECT_EQ(got.Document, bytes);
  EXPECT_EQ(sent(a), "");
}

TEST_F(Push, BadInputFailsWithAClearMessageAndRecordsNothing) {
  std::string good = file("good.json", R"({"declaration":1,"resources":[]})");
  std::string bad = file("bad.json", "{\"declaration\": 1,");
  int port = closedPort();
  std::string host = amqpURL().substr(amqpURL().rfind('@') + 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string url;
    std::string want;  // the whole error, or its beginning when it ends in "…"
  } cases[] = {
      {"more than one node", {"push", a, b}, amqpURL(), "push [<node>] [--behind] — one node, or all of them"},
      {"node and behind",
       {"push", a, "--behind"},
       amqpURL(),
       "push <node> or push --behind, not both: one names a machine and the other asks which machines need one"},
      {"declare without a file", {"declare", a}, amqpURL(), "declare <node> <declaration.json>"},
      {"declare of no JSON",
       {"declare", a, bad},
       amqpURL(),
       "refusing to send " + a + " something that is not a declaration"},
      {"declare to an unsafe name",
       {"declare", "a b/#", good},
       amqpURL(),
       "\"a b/#\" cannot name a queue on the broker: a node's name there is letters, digits, dots, dashes and "
       "underscores, at most 200 of them"},
      {"declare to no node", {"declare", "ghost-" + tag, good}, amqpURL(), "no node of that name: ghost-" + tag},
      {"no broker setting",
       {"push"},
       "",
       "this control plane has no VESK_BROKER_AMQP, so it cannot reach its broker. Nodes talk to it over the broker "
       "and nowhere else, so without this it can hold records and answer nothing"},
      {"a URL that does not parse",
       {"push"},
       "rabbit://secret@",
       "cannot reach the broker named in VESK_BROKER_AMQP: it is not an AMQP URL of the form "
       "amqp://user:password@host:port/vhost"},
      {"a stopped broker",
       {"push"},
       "amqp://guest:guest@127.0.0.1:" + std::to_string(port),
       "cannot reach the broker named in VESK_BROKER_AMQP: …"},
      {"a refused login",
       {"push"},
       "amqp://guest:n0tThePassword@" + host,
       "cannot reach the broker named in VESK_BROKER_AMQP: the broker refused the login…"},
  };
  for (const auto& c : cases) {
    env.set("VESK_BROKER_AMQP", c.url);
    Ran r = run(c.args);
    ASSERT_FALSE(r.status) << c.name;
    if (c.want.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << r.error();
    else EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(r.error().find("n0tThePassword"), std::string::npos) << c.name;
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(sent(a), "") << c.name;
    EXPECT_EQ(sent(b), "") << c.name;
  }
  EXPECT_TRUE(nothingMore(*agentA));
}

}  // namespace
}  // namespace vesk::controller

namespace vesk::link {
namespace {

TEST(Amqp, ACancelledWaitEndsWithTheContextsError) {
  const char* url = std::getenv("VESK_TEST_AMQP");
  if (url == nullptr) GTEST_SKIP() << "VESK_TEST_AMQP is not set (run under scripts/test)";
  Context ctx = Context::background().withCancel();
  auto bus = testsupport::must(Amqp::Dial(ctx, url));
  std::string queue = testsupport::must(bus->DeclareQueue(ctx, "", false, true, true));
  testsupport::must(bus->Consume(ctx, queue));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto got = bus->Receive(ctx, std::chrono::minutes(5));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled)) << got.error().text();
}

}  // namespace
}  // namespace vesk::link
