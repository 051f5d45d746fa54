// Principals, permissions, the user list, account scopes and the stream plan: pure rules.
#include <gtest/gtest.h>

#include "base/text.h"
#include "broker/accounts.h"
#include "broker/broker.h"
#include "broker/principals.h"
#include "broker/streams.h"

namespace vesk::broker {
namespace {

using V = std::vector<std::string>;

Seat buildMachine() { return Seat{"vesk-build-machine", {"build"}, {"built"}, {"status"}, {}}; }

TEST(Permissions, EachKindOfPrincipal) {
  struct Case {
    Principal p;
    V publish, subscribe;
    bool responses;
  };
  Principal module{.Kind = kModule,
                   .Node = "api",
                   .Module = "shop",
                   .Emits = {"sold"},
                   .Consumes = {"billing.paid"},
                   .Serves = {"price"},
                   .Holds = {Seat{"till", {"ring"}, {"rang"}, {"open"}, {}}},
                   .Uses = {buildMachine()},
                   .Watches = {Seat{"clock", {}, {"tick"}, {}, {}}}};
  std::vector<Case> cases{
      {Principal{.Kind = kNode, .Node = "web1"},
       {"$JS.ACK.NODES.web1.>", "vesk.control.web1.>"},
       {"_INBOX.node.web1.>", "vesk.node.web1.declare"},
       false},
      {module,
       {"$JS.ACK.EVENTS.api_shop.>", "$JS.ACK.EVENTS.api_shop_1.>", "$JS.ACK.EVENTS.api_shop_2.>",
        "vesk.mod.shop.event.sold", "vesk.seat.till.event.rang", "vesk.seat.vesk-build-machine.accept.build",
        "vesk.seat.vesk-build-machine.tool.status"},
       {"_INBOX.api.shop.>", "vesk.mod.billing.event.paid", "vesk.mod.shop.tool.price", "vesk.seat.clock.event.tick",
        "vesk.seat.till.accept.ring", "vesk.seat.till.tool.open"},
       true},
      {Principal{.Kind = kModule, .Node = "api", .Module = "quiet"},
       {"$JS.ACK.EVENTS.api_quiet.>"},
       {"_INBOX.api.quiet.>"},
       false},
      {Principal{.Kind = kPerson, .Module = "ada", .Invokes = {"*", "gitea.repo_create"}},
       {"vesk.mod.*.tool.>", "vesk.mod.gitea.tool.repo_create"},
       {"_INBOX.person.ada.>"},
       false},
      {Principal{.Kind = kEnrolment, .Node = "web2"}, {"vesk.control.enrol"}, {"_INBOX.enrol.web2.>"}, false},
      {Principal{.Kind = kController},
       {"$JS.ACK.CONTROL.controller.>", "$JS.ACK.EVENTS.controller.>", "$JS.ACK.EVENTS.controller_1.>",
        "$JS.ACK.EVENTS.controller_2.>", "$JS.ACK.EVENTS.controller_3.>", "$JS.API.>", "_INBOX.enrol.>",
        "vesk.control.>", "vesk.node.>", "vesk.seat.vesk-build-machine.accept.>"},
       {"$JS.API.>", "_INBOX.controller.>", "vesk.control.>", "vesk.mod.vesk-catalog.event.catching-up",
        "vesk.mod.vesk-catalog.event.upgraded", "vesk.seat.vesk-build-machine.event.built"},
       true},
  };
  for (const auto& c : cases) {
    auto got = PermissionsFor(c.p);
    ASSERT_TRUE(got) << c.p.Username() << ": " << got.error().text();
    EXPECT_EQ(got->Publish, c.publish) << c.p.Username();
    EXPECT_EQ(got->Subscribe, c.subscribe) << c.p.Username();
    EXPECT_EQ(got->AllowResponses, c.responses) << c.p.Username();
  }
}

TEST(Permissions, NamesThatWouldWidenASubjectAreRefused) {
  for (std::string bad : {"a.b", "a.>", "*", ".*", ">", "we\"b", "a b", ""}) {
    if (bad.empty()) continue;
    auto node = PermissionsFor(Principal{.Kind = kNode, .Node = bad});
    ASSERT_FALSE(node) << bad;
    EXPECT_EQ(node.error().text(), quote(bad) +
                                       " cannot be part of a subject: a permission is a subject pattern, "
                                       "and this would widen it");
    EXPECT_FALSE(PermissionsFor(Principal{.Kind = kModule, .Node = "n", .Module = bad})) << bad;
    EXPECT_FALSE(PermissionsFor(Principal{.Kind = kPerson, .Module = bad, .Invokes = {"*"}})) << bad;
    if (bad == "a.b") continue;  // a dotted event or tool is literal tokens, each checked
    EXPECT_FALSE(PermissionsFor(Principal{.Kind = kModule, .Node = "n", .Module = "m", .Emits = {bad}})) << bad;
    EXPECT_FALSE(PermissionsFor(Principal{.Kind = kPerson, .Module = "p", .Invokes = {"m." + bad}})) << bad;
    EXPECT_FALSE(PermissionsFor(Principal{.Kind = kPerson, .Module = "p", .Invokes = {bad + ".t"}})) << bad;
  }
  auto tool = PermissionsFor(Principal{.Kind = kPerson, .Module = "p", .Invokes = {"nodot"}});
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().text(),
            "\"nodot\" does not name a tool: a person invokes <module>.<tool>, or * for every one");
  auto enrol = PermissionsFor(Principal{.Kind = kEnrolment});
  ASSERT_FALSE(enrol);
  EXPECT_TRUE(enrol.error().text().starts_with("an enrolment user names no node"));
}

TEST(Permissions, ConsumedEvents) {
  struct Case {
    std::string pattern, subject, error;
  };
  std::vector<Case> cases{
      {"**", "vesk.mod.*.event.>", ""},
      {"a.*.**", "vesk.mod.a.event.*.>", ""},
      {"*.paid", "vesk.mod.*.event.paid", ""},
      {"billing.paid.late", "vesk.mod.billing.event.paid.late", ""},
      {"nodot", "",
       "\"nodot\" does not name an emitter and an event: a consumed event is <emitter>.<event>, or "
       "\"**\" for every event"},
      {".paid", "",
       "\".paid\" does not name an emitter and an event: a consumed event is <emitter>.<event>, or "
       "\"**\" for every event"},
      {"billing.", "",
       "\"billing.\" does not name an emitter and an event: a consumed event is <emitter>.<event>, "
       "or \"**\" for every event"},
      {"**.paid", "", "\"**\" stands for the rest of a name, so it cannot name the emitter"},
      {"a.>", "", "\">\" cannot be part of a subject: it would widen the permission"},
      {"a.b..c", "", "\"\" cannot be part of a subject: it would widen the permission"},
      {"a>.paid", "", "\"a>\" cannot name an emitter: it would widen the permission"},
  };
  for (const auto& c : cases) {
    auto got = consumedSubject(c.pattern);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.pattern << ": " << got.error().text();
      EXPECT_EQ(*got, c.subject) << c.pattern;
    } else {
      ASSERT_FALSE(got) << c.pattern;
      EXPECT_EQ(got.error().text(), c.error) << c.pattern;
    }
  }
}

TEST(Users, OrderAndNamesThatCannotBeTold) {
  Records r;
  r.Nodes = {"web", "api"};
  r.Assigned["api"] = {Declared{.Module = "db"}, Declared{.Module = "cache"}};
  r.Enrolling = {"new2", "new1"};
  r.People = {{"zoe", {"*"}}, {"ada", {"*"}}};
  auto users = Users(r);
  ASSERT_TRUE(users) << users.error().text();
  V names;
  for (const auto& p : *users) names.push_back(p.Username());
  EXPECT_EQ(names, (V{"controller", "node.api", "api.db", "api.cache", "node.web", "enrol.new1", "enrol.new2",
                      "person.ada", "person.zoe"}));

  Records twice;
  twice.Nodes = {"node", "web"};
  twice.Assigned["node"] = {Declared{.Module = "web"}};
  auto dup = Users(twice);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(),
            "two users would be called \"node.web\" (a module and a node): the server would read the file as one of "
            "them, and which one depends on the order");

  Records unnamed;
  unnamed.Nodes = {""};
  unnamed.Assigned[""] = {Declared{}};
  auto none = Users(unnamed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "a module user has no name, so nothing could authenticate as it");
}

TEST(Accounts, ComposedListIsSortedQuotedAndDeniesWhatIsEmpty) {
  std::vector<Principal> ps{Principal{.Kind = kNode, .Node = "web"}, Principal{.Kind = kController},
                            Principal{.Kind = "visitor", .Node = "x"}};
  auto [kept, missing] = WithPasswords(ps, {{"node.web", "$2b$10$w"}, {"controller", "$2b$10$c"}, {"x", ""}});
  EXPECT_EQ(missing, V{""});
  ASSERT_EQ(kept.size(), 2u);
  auto text = ComposeAccounts(kept);
  ASSERT_TRUE(text) << text.error().text();
  const std::string want =
      "# The vesk's users, composed by the controller. Do not edit: the next\n"
      "# composition overwrites it. Permissions are derived from what each module\n"
      "# declares and nothing else (ulvert/hq ADR 0043, design 29 §2).\n"
      "\n"
      "accounts {\n"
      "  VESK {\n"
      "    jetstream: enabled\n"
      "    users = [\n"
      "      { user: \"controller\", password: \"$2b$10$c\", permissions: {\n"
      "        publish: { allow: [\"$JS.ACK.CONTROL.controller.>\", \"$JS.ACK.EVENTS.controller.>\", "
      "\"$JS.ACK.EVENTS.controller_1.>\", \"$JS.ACK.EVENTS.controller_2.>\", \"$JS.ACK.EVENTS.controller_3.>\", "
      "\"$JS.API.>\", "
      "\"_INBOX.enrol.>\", \"vesk.control.>\", \"vesk.node.>\", \"vesk.seat.vesk-build-machine.accept.>\"] }\n"
      "        subscribe: { allow: [\"$JS.API.>\", \"_INBOX.controller.>\", \"vesk.control.>\", "
      "\"vesk.mod.vesk-catalog.event.catching-up\", \"vesk.mod.vesk-catalog.event.upgraded\", "
      "\"vesk.seat.vesk-build-machine.event.built\"] }\n"
      "        allow_responses: { max: 1, ttl: \"1m\" }\n"
      "      } }\n"
      "      { user: \"node.web\", password: \"$2b$10$w\", permissions: {\n"
      "        publish: { allow: [\"$JS.ACK.NODES.web.>\", \"vesk.control.web.>\"] }\n"
      "        subscribe: { allow: [\"_INBOX.node.web.>\", \"vesk.node.web.declare\"] }\n"
      "      } }\n"
      "    ]\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(*text, want);

  Principal visitor{.Kind = "visitor", .Module = "v", .PasswordHash = "h"};
  auto empty = ComposeAccounts({visitor});
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("publish: { deny: [\">\"] }\n        subscribe: { deny: [\">\"] }"), std::string::npos)
      << "an empty allow list would permit everything";

  auto nohash = ComposeAccounts({Principal{.Kind = kNode, .Node = "web"}});
  ASSERT_FALSE(nohash);
  EXPECT_EQ(nohash.error().text(), "node.web has no password hash: a user without one is a user anybody is");
  auto bad = ComposeAccounts({Principal{.Kind = kNode, .Node = "a.b", .PasswordHash = "h"}});
  EXPECT_FALSE(bad) << "one principal's error fails the whole list";
}

TEST(Accounts, RabbitNamesAndScopes) {
  EXPECT_TRUE(safeName(std::string(63, 'a')));
  EXPECT_FALSE(safeName(std::string(64, 'a')));
  for (std::string bad : {"a_b", "-a", "A", "a.b", "", ".*", "a*"}) EXPECT_FALSE(safeName(bad)) << bad;
  EXPECT_EQ(*ModuleAccount("api", "db"), "api-db");
  EXPECT_EQ(*ModuleAccount("api-db", "x"), "api-db-x");
  EXPECT_EQ(ModuleAccount("api", std::string(60, 'x')).error().text(),
            quote("api-" + std::string(60, 'x')) + " is not a usable broker account name");
  EXPECT_EQ(ModuleAccount("a_b", "x").error().text(),
            "\"a_b\" cannot be part of a broker account: it is a permission pattern");
  EXPECT_EQ(CheckAccountName("we_b").error().text(),
            "\"we_b\" cannot be a broker account name: it becomes part of a permission pattern, so it is lower-case "
            "letters, digits and dashes");

  EXPECT_EQ(esc("a.b*c(d)|e"), "a\\.b\\*c\\(d\\)\\|e");
  EXPECT_EQ(NodePermissions("web"), (Scope{"^node\\.web$", "^(vesk|node\\.web)$", "^node\\.web$"}));
  EXPECT_EQ(BuilderPermissions(), (Scope{"^builds$", "^(vesk|vesk\\.events)$", "^builds$"}));
  EXPECT_EQ(
      ModulePermissions("api", "db", true, false),
      (Scope{"^(api\\.db\\.events|serve\\.db\\..*)$", "^(api\\.db\\.events|serve\\.db\\..*|vesk\\.rpc|vesk\\.events)$",
             "^(api\\.db\\.events|serve\\.db\\..*|vesk\\.rpc)$"}));
}

struct Recorder : Raiser {
  std::vector<std::string> did;
  std::string failOn;
  Status EnsureStream(const Context&, const Stream& s) override {
    did.push_back("stream " + s.Name);
    if (s.Name == failOn) return fail("no room");
    return {};
  }
  Status EnsureConsumer(const Context&, const Consumer& c) override {
    did.push_back("consumer " + c.Stream + "/" + c.Name);
    if (c.Name == failOn) return fail("no room");
    return {};
  }
};

TEST(Streams, RaisedInOrderStoppingAtTheFirstError) {
  Recorder r;
  ASSERT_TRUE(Raise(Context::background(), r, {"web1", "api"}));
  EXPECT_EQ(r.did, (V{"stream CONTROL", "stream NODES", "stream EVENTS", "consumer CONTROL/controller",
                      "consumer EVENTS/controller", "consumer NODES/web1", "consumer NODES/api"}));
  Recorder broken;
  broken.failOn = "web1";
  auto st = Raise(Context::background(), broken, {"web1", "api"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "asserting how web1 hears its declaration: no room");
  EXPECT_EQ(broken.did.back(), "consumer NODES/web1");

  DeclaredSeat build{"vesk-build-machine", {"build"}, {"built"}, {}, 0};
  DeclaredSeat quiet{"a-quiet.seat", {}, {"x"}, {}, 0};
  Recorder seats;
  ASSERT_TRUE(
      RaiseSeats(Context::background(), seats, {build, quiet}, {{"vesk-build-machine", Holder{"b1", "builder"}}}));
  EXPECT_EQ(seats.did,
            (V{"stream SEAT_VESK_BUILD_MACHINE", "consumer SEAT_VESK_BUILD_MACHINE/SEAT_VESK_BUILD_MACHINE_worker"}));
  Consumer worker = HolderConsumerFor(build, Holder{"b1", "builder"});
  EXPECT_EQ(worker.Filters, V{"vesk.seat.vesk-build-machine.accept.>"});
  EXPECT_EQ(worker.Queue, "holders");
  EXPECT_EQ(SeatStreams({build})[0].MaxAge, 604800);
  EXPECT_EQ(upperSnake("a-quiet.seat"), "A_QUIET_SEAT");

  auto consumer =
      ConsumerFor(Principal{.Kind = kModule, .Node = "api", .Module = "shop", .Consumes = {"b.paid", "a.sold"}});
  ASSERT_TRUE(consumer && *consumer);
  EXPECT_EQ((*consumer)->Name, "api_shop");
  EXPECT_EQ((*consumer)->Filters, (V{"vesk.mod.a.event.sold", "vesk.mod.b.event.paid"}));
  EXPECT_FALSE((*consumer)->Push);
  auto none = ConsumerFor(Principal{.Kind = kModule, .Node = "api", .Module = "shop", .Emits = {"x"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Buses, CredentialsInAddressesAndOneBusAtATime) {
  auto c = CredentialIn("nats://ctl:p@ss@bus.vesk:4222");
  EXPECT_EQ(c.User, "ctl");
  EXPECT_EQ(c.Password, "p@ss");
  EXPECT_EQ(c.Bare, "nats://bus.vesk:4222");
  EXPECT_EQ(CredentialIn("bus:4222").Bare, "bus:4222");
  EXPECT_EQ(BareAddress("u:p@bus:4222"), "nats://bus:4222");
  EXPECT_TRUE(MustBeOneBus("amqp://x", " "));
  auto both = MustBeOneBus("amqp://x", "nats://y");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().text().starts_with(
      "this control plane is told about both buses (VESK_BROKER_AMQP and VESK_BUS_NATS) and can only be on one."));
  EXPECT_TRUE(both.error().text().ends_with("unset VESK_BUS_NATS to stay, or unset VESK_BROKER_AMQP to move"));
}

}  // namespace
}  // namespace vesk::broker

#include "broker/readiness.h"

namespace vesk::broker {
namespace {

TEST(Move, ReasonsInOrderAndTheSteps) {
  Readiness none;
  auto reasons = NotReady(none);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_TRUE(reasons[0].starts_with("nothing names the bus to move to"));
  EXPECT_TRUE(reasons[1].starts_with("no bus is answering at that address."));
  EXPECT_TRUE(reasons[2].starts_with("no machine holds vesk-broker"));

  Readiness r{"nats://bus:4222", true, "hub", false, {"web", "api"}, {{"web", true}}, {"api/db"}, {}};
  reasons = NotReady(r);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "hub holds vesk-broker and has not been sent the composed user list, so the bus would refuse "
                         "every connection. `push hub`",
                         "1 machine(s) have no credential for the new bus and would not come back: api. Each needs one "
                         "minted before the move, not after — after, there is no bus to ask over",
                         "1 module(s) have no credential for the new bus: api/db. Each keeps serving and stops "
                         "answering tools and hearing events until it is issued one"}));
  r.AccountsComposed = true;
  r.Credentialled["api"] = true;
  r.ModuleCredentialled["api/db"] = true;
  EXPECT_TRUE(NotReady(r).empty());
  auto steps = WhatMoves(r);
  EXPECT_EQ(steps.front(), "compose the bus's user list and send it to hub");
  EXPECT_EQ(steps[2], "move api, and confirm it reports");
  EXPECT_EQ(steps[4], "move 1 module runtime(s), and confirm each answers");
  EXPECT_TRUE(steps.back().starts_with("then unassign the old broker's module"));
}

}  // namespace
}  // namespace vesk::broker
