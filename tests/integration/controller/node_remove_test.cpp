// node remove: what goes with a node, what it is refused for, and who needs a push after.
#include <sstream>

#include "commands.h"
#include "controller/commands.h"
#include "inventory/inventory.h"

namespace vesk::controller {
namespace {

using testsupport::must;

const std::string K1 = "8lGHcjmHcwi91R6mhhuZxWvWGKfRQFBUmiUDi3GzzCM=";
const std::string K2 = "1OV2O5c5x9AT82Z0wrn1cv8kKfJwzpDLOaKaJoFd4y4=";
const std::string K3 = "yRUpjPgcRA8MgMKnfQbQvj22wLXg831VRSsCop04fDw=";
const std::string K5 = "DDef5rk4tULN3q6ZEQk3DIC8VQQQ3+HA2Hn6qZBCXnc=";

class NodeRemove : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (std::string v : {"VESK_OVERLAY_CIDR", "VESK_INTERNAL_SUFFIX"}) {
      for (std::string suffix : {"", "_FILE"}) env.unset(v + suffix);
    }
    inventory::Inventory seeding(inv->open());
    std::ostringstream quiet;
    must(registerProvided(Context::background(), seeding, quiet));
    // Three machines on the private network: a hub, one beside it, one roaming.
    for (auto [name, key] : {std::pair{"hub", K1}, {"lab", K2}, {"roam", K3}}) {
      ok({"node", "add", name});
      inv->exec("update node set overlay_key = $1 where name = $2", {key, name});
      ok({"assign", name, "vesk-wireguard"});
    }
    ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820", "--site", "berlin"});
    ok({"overlay", "place", "lab", "--site", "berlin"});
    ok({"overlay", "place", "roam", "--endpoint", "198.51.100.7:51821"});
  }
  std::string idOf(const std::string& name) {
    return inv->exec("select id from node where name = $1", {name}).text(0, 0);
  }
  // Rows anywhere in the inventory and the identity store that name the node.
  std::string traces(const std::string& id, const std::string& name) {
    std::string out;
    for (const char* sql :
         {"select count(*) from node where id = $1", "select count(*) from enrolment_token where node = $1",
          "select count(*) from assignment where node = $1", "select count(*) from port_assignment where node = $1",
          "select count(*) from module_secret where node = $1",
          "select count(*) from provision_pin where node = $1 or provider = $1",
          "select count(*) from settings where node = $1", "select count(*) from tunnel_peer where node = $1"}) {
      out += inv->exec(sql, {id}).text(0, 0);
    }
    out += inv->exec("select count(*) from bus_user where node = $1", {name}).text(0, 0);
    out += id_->exec("select count(*) from node_key where node = $1", {id}).text(0, 0);
    return out;
  }
  testsupport::TestDatabase* id_ = nullptr;
};

TEST_F(NodeRemove, TakesWhatTheVeskKeepsForItAndNamesWhoNeedsAPush) {
  id_ = id.get();
  const std::string lab = idOf("lab"), hub = idOf("hub");
  ok({"token", "issue", "--node", "lab"});
  inv->exec("insert into port_assignment (node, module, wanted, machine) values ($1, 'vesk-wireguard', 51820, 20000)",
            {lab});
  inv->exec(
      "insert into module_secret (node, module, name, sealed, node_key) values ($1, 'vesk-wireguard', 'k', 's', 'n')",
      {lab});
  inv->exec("insert into provision_pin (node, name, provider) values ($1, 'private-network', $2)", {lab, hub});
  inv->exec("insert into settings (node, module, \"values\") values ($1, 'vesk-wireguard', '{}')", {lab});
  inv->exec(
      "insert into bus_user (username, kind, node, module, password_hash) values "
      "('node.lab', 'node', 'lab', '', 'h'), ('lab.vesk-wireguard', 'module', 'lab', 'vesk-wireguard', 'h')");
  id->exec("insert into node_key (node, public) values ($1, decode(repeat('ab', 32), 'hex'))", {lab});
  const std::string before = traces(lab, "lab");
  EXPECT_EQ(before, "1111111021");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"node", "remove"}, "node remove <name> [--and-what-it-holds]"},
      {{"node", "remove", "lab", "roam"}, "node remove <name> [--and-what-it-holds]"},
      {{"node", "remove", "ghost"}, "no node of that name: ghost"},
      {{"node", "remove", "lab"},
       "lab runs vesk-wireguard: `unassign` it first, or `node remove lab --and-what-it-holds` to discard it along "
       "with the node"},
      {{"node", "remove", "hub", "--and-what-it-holds"},
       "hub cannot be removed: it is the hub, and lab and roam are placed on the private network through it — make "
       "another node the hub first (re-place hub without --hub, then `overlay place <node> --hub`)"},
  };
  for (const auto& c : refused) {
    Ran r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(traces(lab, "lab"), before) << "a refused removal changes nothing";

  // The hub peers with lab and every roster names it, so both others are sent something new.
  EXPECT_EQ(ok({"node", "remove", "--and-what-it-holds", "lab"}),
            "removed lab (" + lab +
                ")\n"
                "  modules it ran     vesk-wireguard\n"
                "  enrolment tokens   1\n"
                "  identity keys      1\n"
                "  bus users          2\n"
                "  machine ports      1\n"
                "  overlay address    10.42.0.2\n"
                "  sealed secrets     1\n"
                "  pins               1\n"
                "  settings layers    1\n"
                "now need a push: hub, roam — `push <node>` for each, or `push --behind`\n");
  EXPECT_EQ(traces(lab, "lab"), "0000000000");
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "2");

  // A hub carrying the peers of a tunnel it took over keeps them reachable until they enrol.
  ok({"node", "remove", "roam", "--and-what-it-holds"});
  inv->exec(
      "update node set tunnel = jsonb_build_object('interface', 'wg0', 'public_key', overlay_key::text, 'range', "
      "'10.42.0.0/16', 'address', '10.42.0.1/16') where name = 'hub'");
  inv->exec("insert into tunnel_peer (node, public_key, address, named) values ($1, $2, '10.42.0.9', 'old-box')",
            {hub, K5});
  EXPECT_EQ(run({"node", "remove", "hub", "--and-what-it-holds"}).error(),
            "hub cannot be removed: it carries the peers of the tunnel it took over, and old-box depends on it until "
            "each enrols as a node");
  inv->exec("delete from tunnel_peer");
  EXPECT_EQ(ok({"node", "remove", "hub", "--and-what-it-holds"}),
            "removed hub (" + hub +
                ")\n"
                "  modules it ran     vesk-wireguard\n"
                "  overlay address    10.42.0.1\n"
                "  found tunnel       with 0 peer(s)\n"
                "no other machine is sent anything different without it\n");
}

// A name stored before names were checked keeps working where it did: it can be removed.
TEST_F(NodeRemove, ANameFromBeforeTheRuleCanStillGo) {
  id_ = id.get();
  inv->exec("insert into node (name) values ('old_box')");
  const std::string old = idOf("old_box");
  EXPECT_EQ(ok({"node", "remove", "old_box"}),
            "removed old_box (" + old + ")\nno other machine is sent anything different without it\n");
  EXPECT_EQ(traces(old, "old_box"), "0000000000");
}

}  // namespace
}  // namespace vesk::controller
