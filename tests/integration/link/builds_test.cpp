// Tool calls and builds on the real broker and PostgreSQL: `ask` against a stand-in module
// runtime, `build`, `builds` and serve's keeping of build results against a stand-in build
// machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/runtimes.h"
#include "agent/serving.h"
#include "broker/jetstream.h"
#include "broker/streams.h"
#include "envfile/envfile.h"
#include "integration/controller/commands.h"
#include "integration/link/on_the_bus.h"
#include "inventory/builds.h"
#include "inventory/modules.h"
#include "link/amqp.h"
#include "link/builds.h"
#include "link/tools.h"

#include <nlohmann/json.hpp>

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using testsupport::must;

class OnTheBus : public BusCommandTest {
 protected:
  void SetUp() override {
    SetUpBus("builds");
    if (IsSkipped() || HasFatalFailure()) return;
    records = std::make_unique<inventory::Inventory>(inv->open());
  }
  void TearDown() override {
    stopServe();
    records.reset();
    vhost.reset();
  }

  void startServe() {
    ok({"identity", "show"});
    ASSERT_TRUE(serve.Start()) << serve.Log();
  }
  void stopServe() { serve.Stop(); }
  bool waitLog(const std::string& text, Duration within = 15s) { return serve.WaitLog(text, within); }
  std::vector<inventory::Build> builds() { return must(inventory::Builds(Context::background(), *records, "", 100)); }

  std::unique_ptr<inventory::Inventory> records;
  testsupport::RunningServe serve;
};

// ---------------------------------------------------------------- ask

using Ask = OnTheBus;

TEST_F(Ask, AnAnsweredCallPrintsTheResultAndIgnoresOtherReplies) {
  auto runtime = must(testsupport::StandInRuntime::Start(
      vhost->URL(), "echo", "say", [](const std::string& args) { return R"({"result":{"heard":)" + args + "}}"; },
      /*decoy=*/true));
  EXPECT_EQ(ok({"ask", "echo", "say", R"({"a":1})", "--wait", "20s"}), "{\"result\":{\"heard\":{\"a\":1}}}\n");
  EXPECT_EQ(runtime->LastArguments(), R"({"a":1})");
  // Without arguments the runtime is sent an empty object.
  EXPECT_EQ(ok({"ask", "echo", "say"}), "{\"result\":{\"heard\":{}}}\n");
  EXPECT_EQ(runtime->LastArguments(), "{}");
  EXPECT_EQ(runtime->Calls(), 2);
}

TEST_F(Ask, TheResultIsPrintedAsTheRuntimeWroteIt) {
  std::atomic<int> call{0};
  auto runtime = must(testsupport::StandInRuntime::Start(vhost->URL(), "shop", "price", [&call](const std::string&) {
    // First as written, then over several lines, then nested deeper than anything is read.
    switch (call++) {
      case 0: return std::string(R"({"result": {"price": 12, "currency": "EUR", "exact": 12.50}})");
      case 1: return std::string("{\"result\": {\n  \"price\": 12,\r\n  \"currency\": \"EUR\"\n}\n}");
      default: return R"({"result":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    }
  }));
  EXPECT_EQ(ok({"ask", "shop", "price"}), R"({"result":{"price": 12, "currency": "EUR", "exact": 12.50}})"
                                          "\n");
  // One line still: the line breaks between its tokens become spaces.
  EXPECT_EQ(ok({"ask", "shop", "price"}), R"({"result":{   "price": 12,    "currency": "EUR" }})"
                                          "\n");
  Ran deep = run({"ask", "shop", "price"});
  EXPECT_EQ(deep.out, "");
  EXPECT_EQ(deep.error(),
            "shop.price answered with something unreadable: cannot read a tool's answer: it is nested deeper than 128 "
            "levels");
}

TEST_F(Ask, ABrokerWithoutTheToolExchangeIsSaidSo) {
  // Nothing declared "vesk.rpc": ask binds to it and does not make it.
  Ran r = run({"ask", "echo", "say", "--wait", "5s"});
  EXPECT_TRUE(r.error().starts_with("cannot bind a reply queue to vesk.rpc: ")) << r.error();
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  // A passive look: binding to it still fails, so ask did not leave it behind.
  std::string q = must(bus->DeclareQueue(Context::background(), "", false, true, true));
  EXPECT_FALSE(bus->Bind(Context::background(), q, "vesk.rpc", q));
  bus->Close();
}

TEST_F(Ask, AnErrorAnswerIsPrintedAndTheCommandFails) {
  auto runtime = must(testsupport::StandInRuntime::Start(
      vhost->URL(), "echo", "say", [](const std::string&) { return R"({"error":"the disk is full"})"; }));
  Ran r = run({"ask", "echo", "say", "{}"});
  EXPECT_EQ(r.out, "{\"error\":\"the disk is full\"}\n");
  EXPECT_EQ(r.error(), "echo.say answered with an error: the disk is full");
}

TEST_F(Ask, AnAnswerThatIsNotJSONIsRefused) {
  auto runtime = must(testsupport::StandInRuntime::Start(vhost->URL(), "echo", "say",
                                                         [](const std::string&) { return "plain words"; }));
  Ran r = run({"ask", "echo", "say"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.error().starts_with("echo.say answered with something unreadable: ")) << r.error();
}

TEST_F(Ask, NothingBoundFailsAtOnceRatherThanAfterTheWait) {
  // The tool exchange, as the management side declares it.
  auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  ASSERT_TRUE(bus->DeclareExchange(Context::background(), "vesk.rpc", "topic", true));
  bus->Close();
  auto t0 = Context::Clock::now();
  Ran r = run({"ask", "ghost", "haunt", "--wait", "30s"});
  auto took = Context::Clock::now() - t0;
  EXPECT_EQ(r.error(),
            "nothing serves ghost: no runtime has bound \"ghost.haunt\" on the broker. The module is not assigned, its "
            "runtime is not up, or it serves no such tool — `status` says whether the machine carrying it has "
            "applied");
  EXPECT_LT(took, 10s);
}

TEST_F(Ask, ARuntimeThatNeverAnswersRunsOutTheWait) {
  // A queue bound for the tool that nothing consumes: the call is routed and never answered.
  auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  auto c = Context::background();
  ASSERT_TRUE(bus->DeclareExchange(c, "vesk.rpc", "topic", true));
  std::string q = must(bus->DeclareQueue(c, "mute.calls", false, false, true));
  ASSERT_TRUE(bus->Bind(c, q, "vesk.rpc", "mute.listen"));
  Ran r = run({"ask", "mute", "listen", "--wait", "1s"});
  EXPECT_EQ(r.error(),
            "mute did not answer within 1s. Its runtime serves \"mute.listen\" when it is up and has bound the broker "
            "— `status` says whether the machine carrying it has applied");
  bus->Close();
}

TEST_F(Ask, BadWordsAreRefusedBeforeAnyConnection) {
  // A broker nothing listens on: reaching for it would fail differently.
  env.set("VESK_BROKER_AMQP", "amqp://guest:guest@127.0.0.1:1/");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"ask", "echo", "say", "{nope"}, "the arguments are not JSON: {nope"},
      {{"ask", "echo", "say", "{\"a\":1} trailing"}, "the arguments are not JSON: {\"a\":1} trailing"},
      {{"ask", "echo"}, "ask <module> <tool> [json arguments] [--wait 60s]"},
      {{"ask", "echo", "say", "{}", "more"}, "ask <module> <tool> [json arguments] [--wait 60s]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).error(), c.error) << c.args.back();
}

TEST_F(Ask, AnEventCarriesItsIdSourceNodeAndTime) {
  auto c = Context::background();
  auto listener = must(link::Amqp::Dial(c, vhost->URL()));
  ASSERT_TRUE(listener->DeclareExchange(c, "vesk.events", "topic", true));
  std::string q = must(listener->DeclareQueue(c, "", false, true, true));
  ASSERT_TRUE(listener->Bind(c, q, "vesk.events", "module.builder.built"));
  must(listener->Consume(c, q));
  auto bus = must(link::Amqp::Dial(c, vhost->URL()));
  ASSERT_TRUE(link::EmitEvent(c, *bus, "module.builder.built", "control-plane", "", nlohmann::json{{"module", "web"}}));
  auto got = must(listener->Receive(c, 10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Body, R"({"module":"web"})");
  const auto& p = got->Properties;
  EXPECT_EQ(p.MessageID.size(), 32u);
  EXPECT_EQ(p.MessageID.find_first_not_of("0123456789abcdef"), std::string::npos) << p.MessageID;
  EXPECT_EQ(p.Headers.at("x-event-id"), p.MessageID);
  EXPECT_EQ(p.Headers.at("x-source"), "control-plane");
  EXPECT_EQ(p.Headers.at("x-node"), "");
  EXPECT_EQ(p.Headers.at("content-type"), "application/json");
  EXPECT_EQ(p.ContentType, "");  // a header only: the property is not set
  EXPECT_TRUE(parseTime(p.Headers.at("x-time"))) << p.Headers.at("x-time");
  EXPECT_TRUE(p.Timestamp.has_value());
  EXPECT_FALSE(p.Persistent);
  bus->Close();
  listener->Close();
}

// ---------------------------------------------------------------- build

constexpr const char* kImage = "registry.vesk.internal:5000/vesk/web@sha256:0123abcd";
constexpr const char* kRecordedImage = "artifact-store://vesk/web@sha256:0123abcd";

link::BuildResult made(const link::BuildRequest& req) {
  link::BuildResult r;
  r.Repository = req.Repository;
  r.Path = req.Path;
  r.Ref = req.Ref.empty() ? "main" : req.Ref;
  r.On = "forge-1";
  r.Commit = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
  r.Manifest = std::string(R"({"module":"web","version":"3","resources":[{"id":"web","type":"container","image":")") +
               kImage + R"("}]})";
  r.Made = {{"web", "image", kImage}};
  return r;
}

using Build = OnTheBus;

TEST_F(Build, ABuiltModuleIsRecordedWithItsArtifactsInTheirRecordedForm) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), made));
  std::string out = ok({"build", "https://git.example.org/web", "--path", "svc", "--ref", "main", "--wait", "30s"});
  EXPECT_EQ(out,
            "asked for https://git.example.org/web at svc on main\n"
            "  web          image artifact-store://vesk/web@sha256:0123abcd\n"
            "\n"
            "web 3, built on forge-1 from a1b2c3d4\n"
            "  run `assign <node> web` to put it somewhere\n");
  auto req = builder->Last();
  EXPECT_TRUE(req.ID.starts_with("build-"));
  EXPECT_EQ(req.Repository, "https://git.example.org/web");
  EXPECT_EQ(req.Path, "svc");

  auto kept = builds();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Module, "web");
  EXPECT_TRUE(kept[0].Worked());
  ASSERT_EQ(kept[0].Made.size(), 1u);
  EXPECT_EQ(kept[0].Made[0].Reference, kRecordedImage);
  EXPECT_NE(kept[0].Manifest.find(kRecordedImage), std::string::npos) << kept[0].Manifest;
  EXPECT_EQ(kept[0].Manifest.find(kImage), std::string::npos) << kept[0].Manifest;

  auto source = must(inventory::SourceOf(Context::background(), *records, "web"));
  EXPECT_EQ(source.Repository, "https://git.example.org/web");
  EXPECT_EQ(source.Path, "svc");
  EXPECT_EQ(source.BuiltFrom, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678");

  // A second build sends what this vesk holds, and `builds -n 1` shows only the newest.
  ok({"build", "https://git.example.org/web", "--wait", "30s"});
  EXPECT_EQ(builder->Last().Held.at("web/web"), kRecordedImage);
  std::string one = ok({"builds", "-n", "1"});
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 3) << one;
  EXPECT_TRUE(one.starts_with("web                built a1b2c3d4 forge-1    ")) << one;
  EXPECT_NE(one.find("\n    https://git.example.org/web at main\n    image      " + std::string(kRecordedImage) + "\n"),
            std::string::npos)
      << one;
  EXPECT_EQ(ok({"builds", "other"}), "nothing has been built for other\n");
}

TEST_F(Build, AFailedBuildIsRecordedBeforeTheCommandFails) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), [](const link::BuildRequest& req) {
    link::BuildResult r;
    r.Repository = req.Repository;
    r.On = "forge-1";
    r.Failed = "step 3 of 7: go build failed\nundefined: Frob";
    return std::optional<link::BuildResult>(r);
  }));
  Ran r = run({"build", "https://git.example.org/broken", "--wait", "30s"});
  EXPECT_EQ(r.error(),
            "forge-1 could not build https://git.example.org/broken:\nstep 3 of 7: go build failed\nundefined: Frob");
  auto kept = builds();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Failed, "step 3 of 7: go build failed\nundefined: Frob");
  EXPECT_EQ(kept[0].Module, "");
  std::string listed = ok({"builds"});
  EXPECT_TRUE(listed.starts_with("?                  failed         forge-1    ")) << listed;
  EXPECT_NE(listed.find("\n    step 3 of 7: go build failed\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("undefined"), std::string::npos);
}

TEST_F(Build, ADryRunPrintsTheManifestAndRecordsNothing) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), made));
  std::string out = ok({"build", "https://git.example.org/web", "--dry-run", "--wait", "30s"});
  EXPECT_TRUE(out.starts_with("asked for https://git.example.org/web\n{\n  ")) << out;
  EXPECT_NE(out.find(kRecordedImage), std::string::npos) << out;
  EXPECT_TRUE(builds().empty());
  EXPECT_FALSE(inventory::SourceOf(Context::background(), *records, "web"));
}

TEST_F(Build, AResultThatIsNotAManifestIsRecordedAndRefused) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), [](const link::BuildRequest& req) {
    link::BuildResult r = made(req);
    r.Manifest = R"({"module":"web","colour":"red"})";
    return std::optional<link::BuildResult>(r);
  }));
  Ran r = run({"build", "https://git.example.org/web", "--wait", "30s"});
  EXPECT_EQ(r.error(),
            "forge-1 built https://git.example.org/web and what came back is not a manifest: this is not a module "
            "manifest: unknown key \"colour\"");
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].Module, "");
  EXPECT_FALSE(inventory::SourceOf(Context::background(), *records, "web"));
}

TEST_F(Build, AnUnreadableAnswerEndsTheWait) {
  auto builder = must(testsupport::StandInBuilder::Start(
      vhost->URL(), [](const link::BuildRequest&) { return std::optional<link::BuildResult>(); }));
  Ran r = run({"build", "https://git.example.org/web", "--wait", "30s"});
  EXPECT_TRUE(r.error().starts_with("a build machine answered with something unreadable: ")) << r.error();
  EXPECT_TRUE(builds().empty());
}

TEST_F(Build, BadWordsAreRefusedBeforeAnythingIsSent) {
  env.set("VESK_BROKER_AMQP", "amqp://guest:guest@127.0.0.1:1/");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"build", "git@example.org:me/web", "--self"},
       "--self takes the repository's path on the forge, such as ulvert/vesk-catalog, and \"git@example.org:me/web\" "
       "is not one — without --self it is built from exactly what is given"},
      {{"build", "/abs/path", "--self"},
       "--self takes the repository's path on the forge, such as ulvert/vesk-catalog, and \"/abs/path\" is not one — "
       "without --self it is built from exactly what is given"},
      {{"build", "me/web", "--self"},
       "nobody holds the git seat, so me/web cannot be cloned from this vesk's forge — assign a module that claims "
       "it, or build from the repository's URL without --self"},
      {{"build", "me/web", "--behind"},
       "build <repository> or build --behind, not both: one names a repository and the other asks which need "
       "building"},
      {{"build"}, "build <repository> [--self] [--path P] [--ref R] [--wait D] [--dry-run]"},
      {{"builds", "a", "b"}, "builds [<module>] [-n N]"},
      {{"builder", "issue"}, "builder issue <name> [--node <machine>]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).error(), c.error) << c.args[1];
  EXPECT_EQ(ok({"builds"}), "nothing has been built yet\n");
}

TEST_F(Build, BehindWithEverythingCurrentSendsNothing) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), made));
  EXPECT_EQ(ok({"build", "--behind"}), "every module the vesk holds is what its source last had\n");
  ok({"build", "https://git.example.org/web", "--wait", "30s"});
  EXPECT_EQ(ok({"build", "--behind"}), "every module the vesk holds is what its source last had\n");
  EXPECT_EQ(builder->Requests(), 1);

  // Once its source moves, the module is built again from where it came from.
  ASSERT_TRUE(inventory::SourceMoved(Context::background(), *records, "web", "ffffffff00000000"));
  std::string out = ok({"build", "--behind", "--wait", "30s"});
  EXPECT_TRUE(
      out.starts_with("1 module(s) behind their source:\n  web  a1b2c3d4 < ffffffff\n\n--- web\n"
                      "asked for https://git.example.org/web on main\n"))
      << out;
  EXPECT_TRUE(out.ends_with("\n1 module(s) built. `push --behind` sends them to the machines running them\n")) << out;
  EXPECT_EQ(builder->Requests(), 2);
  EXPECT_EQ(builder->Last().Ref, "main");
}

TEST_F(Build, AResultForAnotherRequestIsSkipped) {
  auto builder = must(testsupport::StandInBuilder::Start(vhost->URL(), made, 1500ms));
  std::thread other([this] {
    std::this_thread::sleep_for(500ms);
    auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
    link::BuildRequest req;
    req.ID = "build-someone-else";
    link::BuildResult r = made(req);
    r.ID = req.ID;
    r.On = "forge-2";
    link::Outgoing m;
    m.Exchange = "vesk";
    m.RoutingKey = "built";
    m.Body = must(link::Write(r));
    EXPECT_TRUE(bus->Publish(Context::background(), m));
    bus->Close();
  });
  std::string out = ok({"build", "https://git.example.org/web", "--wait", "30s"});
  other.join();
  EXPECT_NE(out.find("built on forge-1"), std::string::npos) << out;
  auto kept = builds();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].On, "forge-1");
}

TEST_F(Build, AResultAfterTheWaitIsKeptByServe) {
  startServe();
  {
    auto slow = must(testsupport::StandInBuilder::Start(vhost->URL(), made, 2s));
    Ran r = run({"build", "https://git.example.org/web", "--wait", "1s"});
    EXPECT_EQ(r.error(),
              "no build machine answered within 1s. Either nothing holds vesk-build-machine — in which case the work "
              "is queued and will be done when something does — or a build is taking longer than this");
    EXPECT_TRUE(builds().empty());
    ASSERT_TRUE(
        waitLog("\"forge-1\" built \"https://git.example.org/web\" from \"a1b2c3d4e5f60718293a4b5c6d7e8f9012345678\""))
        << serve.Log();
  }
  auto kept = builds();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Module, "web");
  EXPECT_EQ(kept[0].Made[0].Reference, kRecordedImage);
}

TEST_F(Build, ARequestNobodyTakesStaysQueuedForTheBuildMachine) {
  startServe();
  Ran r = run({"build", "https://git.example.org/web", "--wait", "500ms"});
  EXPECT_TRUE(r.error().starts_with("no build machine answered within 500ms.")) << r.error();
  auto late = must(testsupport::StandInBuilder::Start(vhost->URL(), made));
  ASSERT_TRUE(waitLog("\"forge-1\" built \"https://git.example.org/web\"")) << serve.Log();
  EXPECT_EQ(builds().size(), 1u);
}

TEST_F(Build, ServeDropsAResultItCannotReadAndKeepsRunning) {
  startServe();
  auto bus = must(link::Amqp::Dial(Context::background(), vhost->URL()));
  link::Outgoing m;
  m.Exchange = "vesk";
  m.RoutingKey = "built";
  m.Body = "not a result";
  ASSERT_TRUE(bus->Publish(Context::background(), m));
  ASSERT_TRUE(waitLog("a build result could not be read: ")) << serve.Log();
  // A result for a build nobody asked for is dropped, and never re-announced.
  link::BuildRequest req;
  req.ID = "build-42";
  req.Repository = "https://git.example.org/web";
  link::BuildResult r = made(req);
  r.ID = req.ID;
  m.Body = must(link::Write(r));
  ASSERT_TRUE(bus->Publish(Context::background(), m));
  ASSERT_TRUE(
      waitLog("cannot keep a build result from \"forge-1\": this vesk asked for no build of that id: "
              "\"build-42\"\n"))
      << serve.Log();
  EXPECT_TRUE(builds().empty());
  EXPECT_TRUE(must(inventory::Announceable(Context::background(), *records)).empty());
  // Asked for, the same result twice is kept once.
  must(inventory::RecordBuildRequest(Context::background(), *records, req.ID, req.Repository));
  ASSERT_TRUE(bus->Publish(Context::background(), m));
  ASSERT_TRUE(bus->Publish(Context::background(), m));
  ASSERT_TRUE(waitLog("\"forge-1\" built \"https://git.example.org/web\""));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(builds().size(), 1u);
  bus->Close();
  EXPECT_TRUE(serve.Running());
}

TEST_F(Build, BuilderIssueMakesAnAccountThatLogsInAndShowsItsPasswordOnce) {
  const std::string base = envfile::getenvOr("VESK_TEST_RABBITMQ_MANAGEMENT");
  env.set("VESK_BROKER_MANAGEMENT", "http://" + envfile::getenvOr("VESK_TEST_RABBITMQ_USER") + ":" +
                                        envfile::getenvOr("VESK_TEST_RABBITMQ_PASSWORD") + "@" +
                                        base.substr(std::string("http://").size()));
  std::string name = "bm-" + inv->name();
  std::replace(name.begin(), name.end(), '_', '-');
  std::string out = ok({"builder", "issue", name});
  const std::string head =
      "broker account " + name + " created, scoped to the builds queue and the vesk exchange\n\n  the password is ";
  ASSERT_TRUE(out.starts_with(head)) << out;
  std::string password = out.substr(head.size(), 43);
  EXPECT_EQ(out.substr(head.size() + 43),
            "\n\n  This control plane has no VESK_BROKER_ADDRESS, so it cannot say where the broker is.\n"
            "  Put the password in VESK_BROKER_AMQP on the build machine.\n\n"
            "This is the only time it is shown.\n");
  std::string amqp = envfile::getenvOr("VESK_TEST_AMQP");
  auto as = link::Amqp::Dial(Context::background(),
                             "amqp://" + name + ":" + password + "@" + amqp.substr(amqp.rfind('@') + 1));
  ASSERT_TRUE(as) << as.error().text();
  (*as)->Close();

  env.set("VESK_BROKER_ADDRESS", "broker.example:5671");
  out = ok({"builder", "issue", name});
  EXPECT_NE(out.find("\n\n  VESK_BROKER_AMQP=amqps://" + name + ":"), std::string::npos) << out;
  EXPECT_NE(out.find("@broker.example:5671/\n\nThis is the only time it is shown.\n"), std::string::npos) << out;
}

TEST_F(Build, OverTheNewBusThroughJetStream) {
  const std::string nats = envfile::getenvOr("VESK_TEST_NATS");
  if (nats.empty()) GTEST_SKIP() << "VESK_TEST_NATS is not set";
  {
    auto js = must(broker::JetStream::Dial(nats));
    auto c = Context::background();
    ASSERT_TRUE(broker::AssertVeskStreams(c, *js));
    for (const auto& s : broker::SeatStreams({broker::DeclaredSeat{"vesk-build-machine", {"build"}, {"built"}, {}, 0}}))
      ASSERT_TRUE(js->EnsureStream(c, s));
  }
  // The vesk is on the new bus alone; the current bus's setting is set aside.
  env.unset("VESK_BROKER_AMQP");
  env.set("VESK_BUS_NATS", nats);
  auto builder = must(testsupport::StandInNATSBuilder::Start(nats, made));
  std::string out = ok({"build", "https://git.example.org/web", "--wait", "30s"});
  EXPECT_TRUE(out.starts_with("asked for https://git.example.org/web\n  web          image ")) << out;
  EXPECT_EQ(builder->Requests(), 1);
  ASSERT_EQ(builds().size(), 1u);
  EXPECT_EQ(builds()[0].Module, "web");

  // Told about both buses, it refuses before asking anything.
  env.set("VESK_BROKER_AMQP", vhost->URL());
  Ran both = run({"build", "https://git.example.org/web"});
  EXPECT_TRUE(both.error().starts_with("this control plane is told about both buses")) << both.error();
  EXPECT_EQ(builder->Requests(), 1);
}

}  // namespace
}  // namespace vesk::controller
