// The composed user list loaded into a real nats-server: each kind of principal may say what
// it declares and is refused the rest; and the streams and consumers raised through JetStream.
#include <gtest/gtest.h>

#include <sstream>

#include "base/context.h"
#include "broker/jetstream.h"
#include "broker/principals.h"
#include "controller/bus.h"
#include "db/testdb.h"
#include "inventory/bus_users.h"
#include "inventory/nodes.h"
#include "natsserver.h"

namespace vesk::broker {
namespace {

using testsupport::NatsClient;
using testsupport::NatsServer;
using V = std::vector<std::string>;

#define NEEDS_NATS_SERVER()                                                          \
  do {                                                                               \
    if (std::system("command -v nats-server > /dev/null 2>&1") != 0) {               \
      if (testsupport::servicesRequired()) GTEST_FAIL() << "nats-server is missing"; \
      GTEST_SKIP() << "nats-server is not installed";                                \
    }                                                                                \
  } while (0)

// A vesk of two nodes, one module that emits, consumes, serves and uses a seat, one enrolling
// machine and one person; every user minted through the inventory, so the hashes are real.
class BusUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    NEEDS_NATS_SERVER();
    db = testsupport::TestDatabase::migrated("inventory");
    inv = std::make_unique<inventory::Inventory>(db->open());
    records.Nodes = {"web", "api"};
    Declared shop;
    shop.Module = "shop";
    shop.Emits = {"sold"};
    shop.Consumes = {"shop.sold", "billing.paid"};
    shop.Serves = {"price"};
    records.Assigned["api"] = {shop};
    records.Enrolling = {"new1"};
    records.People = {{"ada", {"shop.price"}}};
  }

  // Mints a password for every principal and returns the composed list.
  std::string compose(const Records& r) {
    auto users = testsupport::must(Users(r));
    for (const auto& p : users) {
      if (passwords.contains(p.Username())) continue;
      inventory::BusUser u{p.Username(), p.Kind, p.Node, p.Module, ""};
      passwords[p.Username()] = testsupport::must(inventory::MintBusPassword(ctx, *inv, u));
    }
    auto recorded = testsupport::must(inventory::BusUsers(ctx, *inv));
    std::map<std::string, std::string> hashes;
    for (const auto& [name, u] : recorded) hashes[name] = u.PasswordHash;
    auto [kept, missing] = WithPasswords(users, hashes);
    EXPECT_TRUE(missing.empty());
    return testsupport::must(ComposeAccounts(kept));
  }

  std::unique_ptr<NatsClient> as(const std::string& user, const std::string& inbox) {
    natsStatus s = NATS_OK;
    auto c = NatsClient::Connect(server->url(user, passwords[user]), inbox, &s);
    EXPECT_TRUE(c) << user << " cannot connect: " << natsStatus_GetText(s);
    return c;
  }

  Context ctx = Context::background();
  std::unique_ptr<testsupport::TestDatabase> db;
  std::unique_ptr<inventory::Inventory> inv;
  Records records;
  std::map<std::string, std::string> passwords;
  std::unique_ptr<NatsServer> server;
};

TEST_F(BusUsers, EachPrincipalSaysWhatItDeclaresAndNothingElse) {
  server = NatsServer::Start(compose(records));
  ASSERT_TRUE(server) << "nats-server refused the composed list";

  auto controller = as("controller", "_INBOX.controller");
  auto node = as("node.web", "_INBOX.node.web");
  auto module = as("api.shop", "_INBOX.api.shop");
  auto person = as("person.ada", "_INBOX.person.ada");
  auto enrol = as("enrol.new1", "_INBOX.enrol.new1");
  ASSERT_TRUE(controller && node && module && person && enrol);

  // The controller declares to a node, and hears its report.
  auto declare = node->subscribe("vesk.node.web.declare");
  ASSERT_TRUE(controller->publish("vesk.node.web.declare", "{}"));
  EXPECT_TRUE(testsupport::receives(declare));
  auto reports = controller->subscribe("vesk.control.web.report");
  ASSERT_TRUE(node->publish("vesk.control.web.report", "{}"));
  EXPECT_TRUE(testsupport::receives(reports));
  EXPECT_TRUE(node->publishRefused("vesk.control.api.report")) << "a node speaks only for itself";
  EXPECT_TRUE(node->subscribeRefused("vesk.node.api.declare")) << "a node hears only its own declaration";
  EXPECT_TRUE(node->subscribeRefused("_INBOX.controller.x")) << "nor another's inbox";

  // A module emits what it declares and hears what it consumes and the tools it serves.
  auto sold = module->subscribe("vesk.mod.shop.event.sold");
  ASSERT_TRUE(module->publish("vesk.mod.shop.event.sold", "1"));
  EXPECT_TRUE(testsupport::receives(sold));
  auto price = module->subscribe("vesk.mod.shop.tool.price");
  ASSERT_TRUE(person->publish("vesk.mod.shop.tool.price", "?"));
  EXPECT_TRUE(testsupport::receives(price)) << "a person calls the tool they were given";
  EXPECT_TRUE(module->publishRefused("vesk.mod.billing.event.paid")) << "a module emits only its own events";
  EXPECT_TRUE(module->subscribeRefused("vesk.mod.billing.event.refunded"));
  EXPECT_TRUE(module->subscribeRefused("vesk.node.web.declare"));
  EXPECT_TRUE(person->publishRefused("vesk.mod.shop.tool.refund")) << "and no other";
  EXPECT_TRUE(person->subscribeRefused("vesk.mod.shop.event.sold"));

  // An enrolling machine asks to join and hears its answer on its own inbox only.
  EXPECT_FALSE(enrol->publishRefused("vesk.control.enrol"));
  EXPECT_FALSE(enrol->subscribeRefused("_INBOX.enrol.new1.answer"));
  EXPECT_TRUE(enrol->subscribeRefused("_INBOX.enrol.new2.answer"));
  EXPECT_TRUE(enrol->publishRefused("vesk.control.web.report"));
  EXPECT_TRUE(controller->publishRefused("vesk.mod.shop.event.sold")) << "the controller does not speak for modules";

  // The controller has JetStream (the account enables it) over its own inbox prefix.
  auto js = JetStream::Dial(server->url("controller", passwords["controller"]));
  EXPECT_TRUE(js) << js.error().text();
  auto moduleJS = JetStream::Dial(server->url("api.shop", passwords["api.shop"]));
  EXPECT_FALSE(moduleJS) << "a module may not reach the JetStream API";

  // Revoked and recomposed, the person cannot connect once the server reads the list again.
  records.People.clear();
  ASSERT_TRUE(server->Reload(compose(records)));
  natsStatus s = NATS_OK;
  EXPECT_FALSE(NatsClient::Connect(server->url("person.ada", passwords["person.ada"]), "_INBOX.person.ada", &s));
  EXPECT_TRUE(NatsClient::Connect(server->url("node.web", passwords["node.web"]), "_INBOX.node.web", &s));
}

TEST_F(BusUsers, AnEmptyListDeniesEverythingOnTheServer) {
  compose(records);
  auto hash = testsupport::must(inventory::BusUsers(ctx, *inv)).at("node.web").PasswordHash;
  // The node's list with its publish allowance taken away: the server must deny it all.
  Principal known;
  known.Kind = kNode;
  known.Node = "web";
  known.PasswordHash = hash;
  auto text = ComposeAccounts({known});
  ASSERT_TRUE(text);
  std::string denied = *text;
  denied.replace(denied.find("allow: [\"$JS.ACK.NODES.web.>\", \"vesk.control.web.>\"]"),
                 std::string("allow: [\"$JS.ACK.NODES.web.>\", \"vesk.control.web.>\"]").size(), "deny: [\">\"]");
  ASSERT_NE(denied, *text);
  server = NatsServer::Start(denied);
  ASSERT_TRUE(server);
  auto node = as("node.web", "_INBOX.node.web");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->publishRefused("vesk.control.web.report"));
  EXPECT_TRUE(node->publishRefused("anything"));
}

TEST_F(BusUsers, HostileNamesNeverReachTheServer) {
  for (std::string bad : {"a.>", "*", ".*", "we\"b", ">"}) {
    Records r = records;
    r.Nodes.push_back(bad);
    Records m = records;
    Declared d;
    d.Module = bad;
    m.Assigned["web"] = {d};
    for (const Records& with : {r, m}) {
      auto users = testsupport::must(Users(with));
      for (auto& p : users) p.PasswordHash = "$2b$10$x";
      auto text = ComposeAccounts(users);
      ASSERT_FALSE(text) << bad << " was composed";
      EXPECT_TRUE(
          text.error().text().ends_with("cannot be part of a subject: a permission is a subject pattern, and "
                                        "this would widen it"))
          << text.error().text();
    }
  }
}

class Streams : public BusUsers {};

TEST_F(Streams, RaisedReadBackAndBroughtToMatch) {
  server = NatsServer::Start(compose(records));
  ASSERT_TRUE(server);
  auto js = testsupport::must(JetStream::Dial(server->url("controller", passwords["controller"])));

  // A NODES stream found with other settings, holding a declaration.
  Stream old{"NODES", {"vesk.node.*.declare"}, "limits", 0, 5, "something older"};
  ASSERT_TRUE(js->EnsureStream(ctx, old));
  auto controller = as("controller", "_INBOX.controller");
  ASSERT_TRUE(controller->publish("vesk.node.web.declare", "{}"));

  ASSERT_TRUE(Raise(ctx, *js, {"web", "api"}));
  DeclaredSeat build{"vesk-build-machine", {"build"}, {"built"}, {}, 0};
  ASSERT_TRUE(RaiseSeats(ctx, *js, {build}, {{"vesk-build-machine", Holder{"b1", "builder"}}}));

  auto nodes = testsupport::must(js->StreamInfo("NODES"));
  EXPECT_EQ(nodes.Description, VeskStreams()[1].Why) << "updated in place";
  EXPECT_EQ(nodes.MaxMsgsPerSubject, 1);
  EXPECT_EQ(nodes.Messages, 1u) << "not recreated: the declaration it held is still there";
  auto events = testsupport::must(js->StreamInfo("EVENTS"));
  EXPECT_EQ(events.Subjects, (V{"vesk.mod.*.event.>", "vesk.seat.*.event.>"}));
  EXPECT_EQ(events.MaxAgeSeconds, 604800);
  EXPECT_EQ(testsupport::must(js->StreamInfo("SEAT_VESK_BUILD_MACHINE")).Retention, "workqueue");

  auto web = testsupport::must(js->ConsumerInfo("NODES", "web"));
  EXPECT_EQ(web.Filters, V{"vesk.node.web.declare"});
  EXPECT_EQ(web.DeliverSubject, "_DELIVER.web");
  EXPECT_EQ(web.AckWaitSeconds, 300);
  auto worker = testsupport::must(js->ConsumerInfo("SEAT_VESK_BUILD_MACHINE", "SEAT_VESK_BUILD_MACHINE_worker"));
  EXPECT_EQ(worker.DeliverGroup, "holders");
  EXPECT_EQ(worker.MaxDeliver, 5);
  EXPECT_EQ(testsupport::must(js->ConsumerInfo("CONTROL", "controller")).Filters, V{});

  // Three filters on a server that keeps one per consumer: one durable per filter, in order.
  bool several = testsupport::must(js->HoldsSeveralFilters("EVENTS", ControllerFollows()));
  if (!several) {
    auto none = js->ConsumerInfo("EVENTS", "controller");
    ASSERT_FALSE(none);
    EXPECT_TRUE(is(none.error(), ErrNoSuchConsumer)) << "no unfiltered consumer stands in for the filtered one";
    V sortedFollows = ControllerFollows();
    std::sort(sortedFollows.begin(), sortedFollows.end());
    for (std::size_t i = 0; i < sortedFollows.size(); ++i) {
      auto c = testsupport::must(js->ConsumerInfo("EVENTS", "controller_" + std::to_string(i + 1)));
      EXPECT_EQ(c.Filters, V{sortedFollows[i]});
      EXPECT_EQ(c.MaxDeliver, 5);
    }
  } else {
    EXPECT_EQ(testsupport::must(js->ConsumerInfo("EVENTS", "controller")).Filters.size(), 3u);
  }

  // Raised again: nothing changes.
  ASSERT_TRUE(Raise(ctx, *js, {"web", "api"}));
  EXPECT_EQ(testsupport::must(js->StreamInfo("NODES")).Messages, 1u);
  EXPECT_EQ(testsupport::must(js->ConsumerInfo("NODES", "web")).Filters, V{"vesk.node.web.declare"});

  // A consumer found with other settings is brought to match.
  Consumer slow = NodeConsumer("api");
  slow.AckWaitSeconds = 10;
  slow.Why = "older";
  ASSERT_TRUE(js->EnsureConsumer(ctx, slow));
  ASSERT_TRUE(js->EnsureConsumer(ctx, NodeConsumer("api")));
  auto api = testsupport::must(js->ConsumerInfo("NODES", "api"));
  EXPECT_EQ(api.AckWaitSeconds, 300);
  EXPECT_EQ(api.Description, NodeConsumer("api").Why);

  // A module's consumer of two subjects, where an unfiltered durable of its name was left.
  Consumer stale{"api_shop", "EVENTS", {}, "", false, 30, 5, "left over"};
  ASSERT_TRUE(js->EnsureConsumer(ctx, stale));
  Principal shop;
  shop.Kind = kModule;
  shop.Node = "api";
  shop.Module = "shop";
  shop.Consumes = {"shop.sold", "billing.paid"};
  auto consumer = testsupport::must(ConsumerFor(shop));
  ASSERT_TRUE(consumer);
  ASSERT_TRUE(js->EnsureConsumer(ctx, *consumer));
  if (!several) {
    EXPECT_TRUE(is(js->ConsumerInfo("EVENTS", "api_shop").error(), ErrNoSuchConsumer));
    EXPECT_EQ(testsupport::must(js->ConsumerInfo("EVENTS", "api_shop_1")).Filters, V{"vesk.mod.billing.event.paid"});
    EXPECT_EQ(testsupport::must(js->ConsumerInfo("EVENTS", "api_shop_2")).Filters, V{"vesk.mod.shop.event.sold"});
  }
}

TEST_F(Streams, RaisedAsServeRaisesThem) {
  server = NatsServer::Start(compose(records));
  ASSERT_TRUE(server);
  testsupport::must(inventory::AddNode(ctx, *inv, "web"));
  const std::string hash = testsupport::must(inventory::BusUserHash(ctx, *inv, "controller")).first;
  std::ostringstream out;
  auto raised = controller::raiseTheBus(ctx, *inv, server->url("controller", passwords["controller"]), out);
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(out.str(), "the bus at " + server->url() + " has its streams, and 1 machine(s) can hear a declaration\n")
      << "the address without its credential";
  EXPECT_EQ(testsupport::must(inventory::BusUserHash(ctx, *inv, "controller")).first, hash)
      << "the credential in use was already recorded, and stays";
  auto js = testsupport::must(JetStream::Dial(server->url("controller", passwords["controller"])));
  EXPECT_EQ(testsupport::must(js->ConsumerInfo("NODES", "web")).Filters, V{"vesk.node.web.declare"});
  EXPECT_EQ(testsupport::must(js->StreamInfo("SEAT_VESK_BUILD_MACHINE")).Subjects,
            V{"vesk.seat.vesk-build-machine.accept.>"});

  std::ostringstream none;
  auto away = controller::raiseTheBus(ctx, *inv, "nats://controller:secret@127.0.0.1:1", none);
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().text().starts_with(
      "the vesk is on the bus at nats://127.0.0.1:1 and this control plane cannot reach it: "))
      << away.error().text();
}

TEST_F(Streams, ABusWithoutJetStreamOrUnreachable) {
  // A server of its own without JetStream: plain nats-server on a free port.
  auto gone = JetStream::Dial("nats://u:secret@127.0.0.1:1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("connecting to the bus at nats://127.0.0.1:1: ")) << gone.error().text();
  EXPECT_EQ(gone.error().text().find("secret"), std::string::npos);

  std::string noJS = "accounts {\n  PLAIN {\n    users = [ { user: \"u\", password: \"p\" } ]\n  }\n}\n";
  server = NatsServer::Start(noJS);
  ASSERT_TRUE(server);
  auto plain = JetStream::Dial(server->url("u", "p"), DialOptions{""});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().text().starts_with("the bus at " + server->url() + " has no JetStream: "))
      << plain.error().text();
}

}  // namespace
}  // namespace vesk::broker
