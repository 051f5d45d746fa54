// overlay place, name and show as an operator runs them, and what the network composes into a
// node's declaration through planning.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "controller/commands.h"
#include "db/testdb.h"
#include "integration/controller/commands.h"
#include "inventory/inventory.h"
#include "inventory/tunnels.h"
#include "tools/realtools.h"

namespace vesk::controller {
namespace {

using json = nlohmann::json;
using testsupport::must;

// Runs overlay, plan and status commands against a test inventory and compares their exact output,
// refusals and stored rows. Each test adds nodes with a public key, places them, assigns
// vesk-wireguard to bring them onto the network, then reads the result through `overlay show` or
// the JSON plan. Placement and assignment are separate steps, and a node needs both before it is
// listed as a peer. Faults the commands would refuse to store are written straight into the node
// table, to see what planning makes of them. The keys below tie a node to its peer block, and the
// last two belong to tunnel peers that are not nodes.
const std::string K1 = "8lGHcjmHcwi91R6mhhuZxWvWGKfRQFBUmiUDi3GzzCM=";
const std::string K2 = "1OV2O5c5x9AT82Z0wrn1cv8kKfJwzpDLOaKaJoFd4y4=";
const std::string K3 = "yRUpjPgcRA8MgMKnfQbQvj22wLXg831VRSsCop04fDw=";
const std::string K5 = "DDef5rk4tULN3q6ZEQk3DIC8VQQQ3+HA2Hn6qZBCXnc=";
const std::string K6 = "78Fppdc+fUMQDcM9uTvkjHCiszaPg9T6MwIWoO522lE=";

// Builds on CommandTest, whose `ok` and `run` issue a command and whose `inv` and `env` are the
// inventory and environment behind it. Most expectations here are whole strings, so a change to
// wording or column widths shows up as a failure.
class OverlayCommands : public CommandTest {
 protected:
  // The base set-up runs first because everything after it uses `inv` and `env`. A skip raised
  // there returns only from the base function, so it has to be checked again here before the
  // inventory is touched.
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    // Clears four names, each variable in its plain and its `_FILE` form, so that the range and
    // suffix set where the tests happen to run cannot change the 10.42.0.x addresses and
    // `.internal` names expected below.
    for (std::string v : {"VESK_OVERLAY_CIDR", "VESK_INTERNAL_SUFFIX"}) {
      for (std::string suffix : {"", "_FILE"}) env.unset(v + suffix);
    }
    // Registers the provided modules, which is why the tests can assign vesk-wireguard without a
    // `module add`. What the registration prints goes to a stream nobody reads.
    inventory::Inventory seeding(inv->open());
    std::ostringstream quiet;
    must(registerProvided(Context::background(), seeding, quiet));
  }
  // Adds the node through the command but writes its key with SQL, since no agent joins in these
  // tests to supply one. An empty key leaves the column as `node add` left it.
  void node(const std::string& name, const std::string& key) {
    ok({"node", "add", name});
    if (!key.empty()) inv->exec("update node set overlay_key = $1 where name = $2", {key, name});
  }
  std::string placement(const std::string& name) {
    auto r = inv->exec(
        "select coalesce(endpoint, '-') || ' ' || coalesce(site, '-') || ' ' || is_hub::text || ' ' || "
        "coalesce(host(overlay_address), '-') from node where name = $1",
        {name});
    return r.text(0, 0);
  }
};

// Covers bad usage, contradictory flags, unknown names and values that would not survive being
// written into a configuration. The values with a newline matter most: stored as given, the part
// after the break would become a line of its own, such as a PostUp or a second [Peer] section. The
// messages show the break escaped as \n.
TEST_F(OverlayCommands, PlaceRefusesWhatItCannotStore) {
  node("web1", K1);
  // One refused command line and the exact error it must give.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"overlay"}, "overlay place <node> [flags], overlay name <address> <name>, or overlay show"},
      {{"overlay", "push", "web1"},
       "`overlay push` is now `push`, which sends a node its network AND what its assignments resolve to — the two "
       "are computed from one picture of the vesk, and sending them separately would let them disagree"},
      {{"overlay", "move"}, "overlay has no \"move\"; it has place, name and show"},
      {{"overlay", "place"}, "overlay place <node> [--endpoint host:port] [--site name] [--hub], or --nothing"},
      {{"overlay", "place", "--hub", "web1"},
       "overlay place <node> [--endpoint host:port] [--site name] [--hub], or --nothing"},
      {{"overlay", "place", "web1"},
       "overlay place web1 was given nothing to place it with, and all three are declared together — it would take "
       "away the endpoint other machines dial web1 at, its site, and the hub if it is the hub. Say "
       "--endpoint/--site/--hub, or --nothing if that is what you meant"},
      {{"overlay", "place", "web1", "--nothing", "--site", "berlin"},
       "give web1 a placement or --nothing, not both: they say opposite things and the vesk will not choose between "
       "them"},
      {{"overlay", "place", "web1", "--endpoint", "vpn.example.org"},
       "the endpoint \"vpn.example.org\" cannot be dialled as it is: it has no port; give it as host:port, such as "
       "\"vpn.example.org:51820\""},
      {{"overlay", "place", "web1", "--endpoint", "198.51.100.1:51820\nPostUp = id"},
       "the endpoint \"198.51.100.1:51820\\nPostUp = id\" cannot be dialled as it is: \"51820\\nPostUp = id\" is not "
       "a port; give it as host:port, such as \"vpn.example.org:51820\""},
      {{"overlay", "place", "web1", "--site", "a=b"},
       "the site \"a=b\" cannot be written into the private network's configuration: a site is letters, digits, "
       "\".\", \"-\" and \"_\""},
      {{"overlay", "place", "nobody", "--hub", "--endpoint", "198.51.100.1:51820"}, "no node of that name: nobody"},
      {{"overlay", "name", "10.42.0.9"}, "overlay name <carried-address> <node-name>"},
      {{"overlay", "name", "10.42.0.9", "x\n[Peer]"},
       "the name \"x\\n[Peer]\" cannot name a machine of the vesk: a name is letters, digits, \".\", \"-\" and \"_\", "
       "and starts with a letter or a digit"},
      {{"overlay", "name", "10.42.0.9", "old-box"},
       "no carried peer has the address 10.42.0.9 — `overlay show` lists them"},
      {{"node", "add", "a\nPostUp = id"},
       "the name \"a\\nPostUp = id\" cannot name a machine of the vesk: a name is letters, digits, \".\", \"-\" and "
       "\"_\", and starts with a letter or a digit"},
  };
  // Each refusal must also print nothing on standard output. The last argument labels a failure,
  // so a case needs at least one argument.
  for (const auto& c : refused) {
    Ran r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  // The refusals must leave no trace: web1 has neither placement nor address, and the node count
  // is still 1, so the `node add` with a newline in its name stored no row.
  EXPECT_EQ(placement("web1"), "- - false -");
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "1");

  // A range that is not one refuses the placement before an address is looked for.
  env.set("VESK_OVERLAY_CIDR", "fd00::/64");
  // `--nothing` is a valid placement by itself, so the range is the only thing left to refuse. The
  // value parses as a network and is turned down for its address family.
  Ran v6 = run({"overlay", "place", "web1", "--nothing"});
  EXPECT_EQ(
      v6.error(),
      "the overlay range fd00::/64 is IPv6, and the overlay's addresses are IPv4 — each is configured as one /32");

  // A range that does not parse is said the same way wherever the range is read.
  env.set("VESK_OVERLAY_CIDR", "banana");
  // Placing, showing and planning each read the range, so each is tried with the same bad value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"overlay", "place", "web1", "--nothing"}, {"overlay", "show"}, {"plan", "web1"}}) {
    Ran r = run(args);
    // Only the start is compared, because the text after the colon is the detailed reason and is
    // not pinned here.
    EXPECT_TRUE(r.error().starts_with("\"banana\" is not a network the vesk can allocate from: ")) << r.error();
    EXPECT_EQ(r.out, "");
  }
  // Neither bad range let a placement through, so web1 still has no address.
  EXPECT_EQ(placement("web1"), "- - false -");
}

TEST_F(OverlayCommands, PlaceOneHubAndSpokes) {
  node("hub", K1);
  node("lab", K2);
  node("roam", K3);
  EXPECT_EQ(ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820", "--site", "berlin"}),
            "hub is at 10.42.0.1 on the overlay\n"
            "  credentials issued for it before this placement keep their old broker address — `module issue` them "
            "again and push (ulvert/hq issue 059)\n"
            "  the hub — every node not sharing a site routes through it\n"
            "  at berlin, so it peers directly with anything else there\n");
  // Without an endpoint the node is reported as not dialable, while its site still lets it peer
  // directly with others there.
  EXPECT_EQ(ok({"overlay", "place", "lab", "--site", "berlin"}),
            "lab is at 10.42.0.2 on the overlay\n"
            "  credentials issued for it before this placement keep their old broker address — `module issue` them "
            "again and push (ulvert/hq issue 059)\n"
            "  not dialable — it opens every path itself\n"
            "  at berlin, so it peers directly with anything else there\n");
  // Uses the `--endpoint=value` form, where the other placements pass the value as a separate
  // argument. With an endpoint but no site and no hub flag, no further lines follow the
  // credentials note.
  EXPECT_EQ(ok({"overlay", "place", "roam", "--endpoint=198.51.100.7:51821"}),
            "roam is at 10.42.0.3 on the overlay\n"
            "  credentials issued for it before this placement keep their old broker address — `module issue` them "
            "again and push (ulvert/hq issue 059)\n");
  // A second hub is refused before the store's one-hub index is met, and nothing changes.
  Ran second = run({"overlay", "place", "roam", "--hub", "--endpoint", "198.51.100.7:51821"});
  EXPECT_EQ(second.error(),
            "hub is already the hub; a vesk has one. Re-place hub without --hub first if the hub is moving");
  // The refused command carried the endpoint roam already had, so the flag to watch is the third
  // field, which must still be false.
  EXPECT_EQ(placement("roam"), "198.51.100.7:51821 - false 10.42.0.3");
  // Placing the hub again keeps it the hub, and its address.
  ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820", "--site", "berlin"});
  EXPECT_EQ(placement("hub"), "198.51.100.1:51820 berlin true 10.42.0.1");
  // `--nothing` clears the site but leaves the address: lab goes from berlin to "-" and keeps
  // 10.42.0.2. Peers that already know the address are therefore not invalidated by withdrawing a
  // placement.
  ok({"overlay", "place", "lab", "--nothing"});
  EXPECT_EQ(placement("lab"), "- - false 10.42.0.2");
}

// Follows three nodes from an empty network to a composed one, then spoils one key to see that the
// damage stays with that node. Hub and lab share a site and roam stands alone, so both kinds of
// route appear.
TEST_F(OverlayCommands, ShowAndTheComposedNetwork) {
  EXPECT_EQ(ok({"overlay", "show"}),
            "nobody is on the private network — assign vesk-wireguard to put a machine on it\n");
  node("hub", K1);
  node("lab", K2);
  node("roam", K3);
  ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820", "--site", "berlin"});
  ok({"overlay", "place", "lab", "--site", "berlin"});
  ok({"overlay", "place", "roam", "--endpoint", "198.51.100.7:51821"});
  // Placement alone does not put a node on the network; this assignment does.
  for (std::string n : {"hub", "lab", "roam"}) ok({"assign", n, "vesk-wireguard"});
  EXPECT_EQ(ok({"overlay", "show"}),
            "hub              10.42.0.1       hub — found no tunnel; if the machine runs the predecessor's, `vesk-host "
            "overlay take --tunnel <iface>` there adopts it (ulvert/hq ADR 0105)  at berlin\n"
            "    → lab            10.42.0.2/32       at the same site\n"
            "    → roam           10.42.0.3/32       routes through this hub\n"
            "lab              10.42.0.2       not dialable  at berlin\n"
            "    → hub            10.42.0.0/16       the hub, which is also at this site — everything goes here\n"
            "roam             10.42.0.3     \n"
            "    → hub            10.42.0.0/16       the hub — everything not at this site\n");

  // What planning composes for the hub: the network's three resources, a configuration WireGuard reads.
  std::string planned = ok({"plan", "hub", "--json"});
  json doc = json::parse(planned);
  std::vector<std::string> ids;
  for (const auto& r : doc["resources"]) ids.push_back(r["id"]);
  // The order matters as well as the set, because the checks below pick the configuration as
  // resource 1 and the names as resource 3.
  EXPECT_EQ(ids, (std::vector<std::string>{"overlay-tools", "overlay-config", "overlay-up", "fact-node-names"}))
      << planned;
  // Every machine on the network is named in the roster of names.
  EXPECT_EQ(doc["resources"][3]["content"],
            "# The vesk's names. This region is replaced whenever a machine joins or leaves.\n"
            "10.42.0.1\thub.internal\thub\t# this machine\n10.42.0.2\tlab.internal\tlab\n"
            "10.42.0.3\troam.internal\troam\n");
  std::string config = doc["resources"][1]["content"];
  // Checks the peer block as one piece, so that roam's key, its /32 and its endpoint are known to
  // sit together and not merely to occur somewhere in the text.
  EXPECT_NE(config.find("# roam — routes through this hub\n[Peer]\nPublicKey = " + K3 +
                        "\nAllowedIPs = 10.42.0.3/32\nEndpoint = 198.51.100.7:51821\n"),
            std::string::npos)
      << config;
  // Hands the text to a real WireGuard check. Where that check could not run, the test prints why
  // and goes on, so a pass on such a machine says nothing about this part.
  auto verdict = testsupport::wireguardAccepts(config);
  if (verdict.ran) EXPECT_TRUE(verdict.accepted) << verdict.output;
  else std::cout << "the WireGuard check did not run: " << verdict.output << "\n";

  // One node's stored key is unusable: it is left off, and the others are planned without it.
  inv->exec("update node set overlay_key = 'not a key; breaks everyone' where name = 'roam'");
  // `ok` is part of the check here: the hub's plan must succeed even though one of its peers has
  // an unusable key.
  json hub = json::parse(ok({"plan", "hub", "--json"}));
  std::string hubConfig = hub["resources"][1]["content"];
  // The name must be gone altogether, comment lines included, and lab's block must still be there.
  EXPECT_EQ(hubConfig.find("roam"), std::string::npos) << hubConfig;
  EXPECT_NE(hubConfig.find("# lab — at the same site"), std::string::npos) << hubConfig;
  // `overlay show` still succeeds and keeps roam in its listing, with the reason in place of its
  // peers. The match stops before the key is quoted.
  EXPECT_NE(ok({"overlay", "show"})
                .find("roam             10.42.0.3     \n    left off the private network: \"roam\" "
                      "cannot be put on the private network: its overlay key"),
            std::string::npos);
  // Planning roam itself fails outright. A plan that merely lacked the network would, once pushed,
  // take away the connection the machine still has.
  Ran roam = run({"plan", "roam", "--json"});
  EXPECT_EQ(roam.error(),
            "roam is left off the private network, and is sent nothing until that is mended, so that it keeps the "
            "network it has: \"roam\" cannot be put on the private network: its overlay key \"not a key; breaks "
            "everyone\" is not a WireGuard public key");
  // Read through `run`, not `ok`, so the outcome of the status command is not judged, only its
  // JSON.
  json status = json::parse(run({"status", "--json"}).out);
  json unresolved = json::array();
  // Keeps the entries for roam alone, so that something unresolved on another node does not upset
  // the count.
  for (const auto& u : status["unresolved"])
    if (u["node"] == "roam") unresolved.push_back(u);
  // An assertion that stops the test, since the next check indexes the first entry.
  ASSERT_EQ(unresolved.size(), 1u) << status.dump(2);
  EXPECT_EQ(unresolved[0]["problem"],
            "it is left off the private network: \"roam\" cannot be put on the private network: its overlay key "
            "\"not a key; breaks everyone\" is not a WireGuard public key");
  // `value` falls back to an empty string when the key is absent, so a missing and an empty
  // "network" both pass. One bad key must not be reported as a fault of the whole network.
  EXPECT_TRUE(status.value("network", "").empty()) << status.dump(2);
}

// A placed node that cannot be planned is off the network, and show says so and why, whether or
// not anyone else is on it.
TEST_F(OverlayCommands, ShowListsEveryPlacedNodeThatCannotBePlanned) {
  // The inventory's name is part of the path, which keeps the directory apart from that of a test
  // on another inventory.
  std::string dir = ::testing::TempDir() + "overlay-" + inv->name();
  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of this statement, so the manifest is fully
  // written before `module add` reads it. Its one requirement is offered by no module, which is
  // what makes lab impossible to plan.
  std::ofstream(dir + "/app.json") << R"({"module":"app","version":"1","requires":["nothing-offers-this"]})";
  ok({"module", "add", dir + "/app.json"});
  // The directory can go as soon as the module is added; the later commands work from the
  // inventory.
  std::filesystem::remove_all(dir);
  node("lab", K2);
  ok({"overlay", "place", "lab", "--site", "berlin"});
  ok({"assign", "lab", "vesk-wireguard"});
  (void)run({"assign", "lab", "app"});
  const std::string out = ok({"overlay", "show"});
  // Ends with the indent that precedes the reason. The reason's wording is left open, and only the
  // missing requirement's name is looked for in it.
  const std::string unplanned =
      "1 placed node(s) cannot be planned, so they are not on the network:\n  lab              10.42.0.1\n    ";
  EXPECT_TRUE(out.starts_with("nobody is on the private network — assign vesk-wireguard to put a machine on it\n\n" +
                              unplanned))
      << out;
  EXPECT_NE(out.find("nothing-offers-this"), std::string::npos) << out;

  node("hub", K1);
  ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820"});
  ok({"assign", "hub", "vesk-wireguard"});
  const std::string both = ok({"overlay", "show"});
  EXPECT_TRUE(both.starts_with("hub              10.42.0.2       hub")) << both;
  // With somebody on the network, the same section has to follow the listing after a blank line,
  // unchanged.
  EXPECT_NE(both.find("\n\n" + unplanned), std::string::npos) << both;
}

// A module with a `filtering` entry makes planning add a rule set, built from what every module on
// the node says it listens on. The rules expected here come from two modules, vesk-wireguard and
// the one added below.
TEST_F(OverlayCommands, AModuleAskingForFilteringGetsTheRuleSet) {
  node("hub", K1);
  ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820"});
  std::string dir = ::testing::TempDir() + "overlay-" + inv->name();
  std::filesystem::create_directories(dir);
  std::string path = dir + "/filter.json";
  // Asks for the rule set and also declares a port of its own, open to the vesk only.
  std::ofstream(path) << R"({"module":"filter","version":"1","filtering":{"into":"/etc/nftables.d/vesk.nft"},
    "listens":[{"port":8443,"from":"vesk","why":"its console"}]})";
  ok({"module", "add", path});
  std::filesystem::remove_all(dir);
  ok({"assign", "hub", "vesk-wireguard"});
  ok({"assign", "hub", "filter"});
  json doc = json::parse(ok({"plan", "hub", "--json"}));
  std::string rules;
  // Found by its id and not by position, since each assigned module can add resources ahead of it.
  for (const auto& r : doc["resources"]) {
    if (r["id"] == "filtering") rules = r["content"];
  }
  // Stops here when no rule set was composed; the checks below would only repeat that failure.
  ASSERT_FALSE(rules.empty()) << doc.dump(2);
  // The tunnel's port is open to any source, because a node elsewhere has to reach it before it
  // has an overlay address.
  EXPECT_NE(rules.find("\t\t# vesk-wireguard — the private network — a node at another site has no other way in\n"
                       "\t\tudp dport 51820 accept\n"),
            std::string::npos)
      << rules;
  // "from vesk" turns into a set of source addresses. The hub is the only node on the network, so
  // the set holds just 10.42.0.1.
  EXPECT_NE(rules.find("\t\t# filter — its console\n\t\tip saddr { 10.42.0.1 } tcp dport 8443 accept\n"),
            std::string::npos)
      << rules;
  // The rules are also given to a real nftables check, with the same allowance for a machine where
  // it cannot run.
  auto verdict = testsupport::nftAccepts(rules);
  if (verdict.ran) EXPECT_TRUE(verdict.accepted) << verdict.output;
  else std::cout << "the nftables check did not run: " << verdict.output << "\n";
}

// Walks through a hub that already ran a tunnel before it joined: the placement must match that
// tunnel, its peers are carried along, and the spokes route its range. The closing steps store
// values a command would not have written.
TEST_F(OverlayCommands, AHubTakesTheTunnelItFoundOver) {
  env.set("VESK_OVERLAY_CIDR", "10.8.0.0/16");
  ok({"node", "add", "hub", "--adopted"});
  inv->exec("update node set overlay_key = $1 where name = 'hub'", {K1});
  std::string hubID = inv->exec("select id from node where name = 'hub'").text(0, 0);
  {
    inventory::Inventory store(inv->open());
    inventory::Tunnel t{"wg0",
                        "wg-quick@wg0",
                        "/etc/wireguard/wg0.conf",
                        51820,
                        1420,
                        "10.8.0.1/24",
                        "10.8.0.0/24",
                        K1,
                        {{K5, "10.8.0.5/32"}, {K6, "10.8.0.6/32"}},
                        std::nullopt};
    must(inventory::RecordTunnel(Context::background(), store, hubID, t));
  }
  // Port 51999 differs from the tunnel's 51820, and peers already set up would go on dialling the
  // old one.
  Ran off = run({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51999"});
  EXPECT_EQ(off.error(),
            "hub takes over the tunnel it found on wg0, which listens on port 51820, and its endpoint "
            "\"198.51.100.1:51999\" names another port: the peers dial the tunnel's port, so the hub's endpoint must "
            "be on it");
  // The refusal came before anything was written, so the hub has no address yet.
  EXPECT_EQ(placement("hub"), "- - false -");
  EXPECT_EQ(ok({"overlay", "place", "hub", "--hub", "--endpoint", "198.51.100.1:51820"}),
            "hub is at 10.8.0.1 on the overlay\n"
            "  credentials issued for it before this placement keep their old broker address — `module issue` them "
            "again and push (ulvert/hq issue 059)\n"
            "  the hub — it takes over the tunnel it found on wg0: range 10.8.0.0/24, port 51820, 2 peer(s) carried "
            "until they enrol\n");
  // The address picks out a carried peer that is not a node, here the one with key K5.
  EXPECT_EQ(ok({"overlay", "name", "10.8.0.5", "old-box"}),
            "the peer at 10.8.0.5 is old-box until it enrols — the vesk answers for old-box.<suffix> from the "
            "operator's word, and enrolment under this key must use this name\n");
  ok({"assign", "hub", "vesk-wireguard"});
  EXPECT_EQ(ok({"overlay", "show"}),
            "hub              10.8.0.1        hub — over the tunnel it took over on wg0 (range 10.8.0.0/24, port "
            "51820)\n"
            "    → a peer of the tunnel (78Fppdc+…) 10.8.0.6/32        carried from the tunnel this hub took over — a "
            "peer of the tunnel, not yet a node of the vesk\n"
            "    → a peer of the tunnel (DDef5rk4…) 10.8.0.5/32        carried from the tunnel this hub took over — a "
            "peer of the tunnel, not yet a node of the vesk\n"
            "\npeers of the tunnel hub took over — not nodes of the vesk until they enrol:\n"
            "  a peer of the tunnel (DDef5rk4…) 10.8.0.5       not yet enrolled\n"
            "  a peer of the tunnel (78Fppdc+…) 10.8.0.6       not yet enrolled\n");

  // A spoke routes the tunnel's range to the hub; a stored range wider than the vesk's own is not
  // believed, and the spoke routes only the vesk's range there.
  node("lab", K2);
  ok({"overlay", "place", "lab", "--nothing"});
  ok({"assign", "lab", "vesk-wireguard"});
  EXPECT_NE(ok({"overlay", "show"})
                .find("lab              10.8.0.2        not dialable\n"
                      "    → hub            10.8.0.0/24        the hub — everything not at this site"),
            std::string::npos);
  // The inner double quotes make the new value a JSON string, which jsonb_set requires. SQL is
  // used to store a range that covers every address.
  inv->exec("update node set tunnel = jsonb_set(tunnel, '{range}', '\"0.0.0.0/0\"') where name = 'hub'");
  std::string shown = ok({"overlay", "show"});
  EXPECT_NE(shown.find("    → hub            10.8.0.0/16        the hub — everything not at this site"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("0.0.0.0/0        the hub"), std::string::npos) << shown;
  // What is sent must agree with what is shown, so the same range is looked for in lab's composed
  // configuration.
  json lab = json::parse(ok({"plan", "lab", "--json"}));
  EXPECT_NE(lab["resources"][1]["content"].get<std::string>().find("AllowedIPs = 10.8.0.0/16\n"), std::string::npos);
  // Takes lab off the network again, leaving the hub alone for the last step.
  inv->exec("delete from assignment where node = (select id from node where name = 'lab')");

  // A placement that no longer agrees with the tunnel composes nothing for anyone.
  inv->exec("update node set endpoint = '198.51.100.1:51999' where name = 'hub'");
  // The endpoint was changed with SQL because `overlay place` refuses this port, as seen above.
  // Even `overlay show` fails now: a hub that contradicts its tunnel stops composition for the
  // whole network, unlike a single spoke with a bad key.
  Ran disagreeing = run({"overlay", "show"});
  EXPECT_EQ(disagreeing.error(),
            "hub takes over the tunnel on wg0 and its placement disagrees with it: its endpoint 198.51.100.1:51999 is "
            "not on the tunnel's port 51820. Re-place it — `overlay place hub --hub --endpoint <host>:51820 …` — and "
            "push again; nothing was composed");
}

}  // namespace
}  // namespace vesk::controller
