/*
 * Pins the way from module manifests to nftables text. A Resolution names a node and its modules,
 * a Rendering carries generators, settings and moved ports, and RulesOf joins the two into a list
 * of Rule values that AsNftables prints. GivenPorts and Exposure, the readers of the port and
 * exposure settings, are called directly for their results and refusals. One rule set is compared
 * as a whole and others by fragments; the last test hands composed sets to an nftables check and
 * is skipped where that cannot run.
 */
#include "catalogue/firewall.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realistic_node.h"
#include "tools/realtools.h"

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;
using fixture::manifestOf;

// A generator that opens one port where it is present, or cannot say.
class Opening : public Generator, public PortOpener {
 public:
  // An empty l makes Listens fail, which is how a test gets a generator that cannot answer; a set
  // one is returned as a list of one.
  explicit Opening(std::optional<Listening> l) : l_(std::move(l)) {}
  Result<Generated> Resources(std::string_view) const override { return Generated{}; }
  Result<std::vector<Listening>> Listens(std::string_view node) const override {
    // The node in the text is the argument, so the refusal "alpha has no port" also shows that
    // RulesOf passed the resolution's node on.
    if (!l_) return fail(errorf("{} has no port", node));
    return std::vector<Listening>{*l_};
  }

 private:
  std::optional<Listening> l_;
};

Listening privateNetwork() {
  Listening l;
  l.Port = 51820;
  l.Protocol = "udp";
  l.From = "anywhere";
  l.Why = "the private network — a node at another site has no other way in";
  return l;
}

// 443 is asked for twice and becomes one rule at the wider source, 8080 stays on the machine and
// gets a comment in place of an accept, 6379 is narrowed to the vesk's addresses, and 51820 is in
// no manifest, since mesh leaves it to the generator.
Resolution oneNode() {
  Resolution r;
  r.Node = "alpha";
  r.Modules = {
      manifestOf(R"({"module": "web", "listens": [{"port": 443, "from": "anywhere", "why": "the storefront"},
                                                   {"port": 8080, "from": "machine", "why": "health checks"}]})"_json),
      manifestOf(R"({"module": "cache", "listens": [{"port": 443, "from": "machine"},
                                                     {"port": 6379, "from": "vesk", "why": "sessions"}]})"_json),
      manifestOf(R"({"module": "mesh", "computed": "vesk-wireguard"})"_json),
  };
  return r;
}

Rendering renderingWith(std::optional<Listening> opens) {
  Rendering with;
  // The key has to match the "computed" value of the mesh manifest in oneNode; that is what ties
  // the generator's port to the asker named mesh.
  with.Generators["vesk-wireguard"] = std::make_shared<Opening>(std::move(opens));
  return with;
}

// Both address families, because nftables matches them with different expressions: a rule for the
// vesk is printed as an ip saddr line with two addresses and an ip6 saddr line with one.
const std::vector<std::string> Vesk = {"10.42.0.1", "10.42.0.2", "fd00::3"};

// The empty table before the delete lets the delete succeed on a node that has no such table yet,
// so the same text serves a first load and a replacement. The forward chain matches ct original
// proto-dst because the destination port may already be rewritten for a container when a packet
// gets there. Input drops by default, so a port without an accept line is closed to the outside.
TEST(FirewallRules, OneNodesRuleSetGolden) {
  auto rules = RulesOf(oneNode(), renderingWith(privateNetwork()));
  ASSERT_TRUE(rules) << rules.error().text();
  // After the rules come the vesk's addresses, whether the machine faces outside, and the ports
  // that stay open whatever the modules say. 5672 is in no manifest: its accept lines in input and
  // forward come from that last list.
  EXPECT_EQ(AsNftables(*rules, Vesk, false, {5672}),
            "# Computed by the vesk from what is assigned to this node.\n"
            "# Edits are lost on the next declaration; change a module's listens instead.\n"
            "\n"
            "table inet vesk {}\n"
            "delete table inet vesk\n"
            "\n"
            "table inet vesk {\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy drop;\n"
            "\t\tct state established,related accept\n"
            "\t\tct state invalid drop\n"
            "\t\tiif lo accept\n"
            "\t\ticmp type echo-request accept\n"
            "\t\ticmpv6 type { echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } accept\n"
            "\n"
            "\t\t# ssh, from the vesk — never derived, never closed\n"
            "\t\tip saddr { 10.42.0.1, 10.42.0.2 } tcp dport 22 accept\n"
            "\t\tip6 saddr { fd00::3 } tcp dport 22 accept\n"
            "\n"
            "\t\t# the vesk's own — never derived, never closed\n"
            "\t\ttcp dport 5672 accept\n"
            "\n"
            "\t\t# web — the storefront\n"
            "\t\t# cache\n"
            "\t\ttcp dport 443 accept\n"
            "\t\t# cache — sessions\n"
            "\t\tip saddr { 10.42.0.1, 10.42.0.2 } tcp dport 6379 accept\n"
            "\t\tip6 saddr { fd00::3 } tcp dport 6379 accept\n"
            "\t\t# web — health checks\n"
            "\t\t# tcp/8080 is this machine only; loopback already covers it\n"
            "\t\t# mesh — the private network — a node at another site has no other way in\n"
            "\t\tudp dport 51820 accept\n"
            "\t}\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy drop;\n"
            "\t\tct state established,related accept\n"
            "\t\tct state invalid drop\n"
            "\n"
            "\t\t# the container runtime's bridge networks\n"
            "\t\tip saddr 172.16.0.0/12 accept\n"
            "\t\t# the networks its compose files are given\n"
            "\t\tip saddr 192.168.128.0/17 accept\n"
            "\n"
            "\t\t# web — the storefront\n"
            "\t\t# cache\n"
            "\t\tmeta l4proto tcp ct original proto-dst 443 accept\n"
            "\t\t# cache — sessions\n"
            "\t\tip saddr { 10.42.0.1, 10.42.0.2 } meta l4proto tcp ct original proto-dst 6379 accept\n"
            "\t\tip6 saddr { fd00::3 } meta l4proto tcp ct original proto-dst 6379 accept\n"
            "\t\t# web — health checks\n"
            "\t\t# tcp/8080 is this machine only, and is not forwarded\n"
            "\t\t# mesh — the private network — a node at another site has no other way in\n"
            "\t\tmeta l4proto udp ct original proto-dst 51820 accept\n"
            "\n"
            "\t\t# the vesk's own — never derived, never closed\n"
            "\t\tmeta l4proto tcp ct original proto-dst 5672 accept\n"
            "\t}\n"
            "}\n");
}

// Five asks in two manifests become three rules. For 9000 over tcp, a asks from the vesk and b
// from anywhere, so the rule is anywhere and lists b first. Askers and reasons are parallel lists:
// a reason not given is kept as an empty string, or later reasons would slide to the wrong module.
TEST(FirewallRules, WidestSourceWinsAndAskersMerge) {
  Resolution r;
  r.Node = "alpha";
  r.Modules = {
      manifestOf(R"({"module": "a", "listens": [{"port": 80, "from": "vesk", "why": "one"},
                                                 {"port": 9000, "from": "vesk"}]})"_json),
      manifestOf(R"({"module": "b", "listens": [{"port": 80, "protocol": "tcp", "from": "vesk"},
                                                 {"port": 9000, "from": "anywhere", "why": "wide"},
                                                 {"port": 9000, "protocol": "udp", "from": "machine"}]})"_json),
  };
  auto rules = RulesOf(r, Rendering{});
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 3u);
  // An empty protocol is tcp: both askers of 80 share one rule.
  EXPECT_EQ((*rules)[0], (Rule{80, "tcp", "vesk", {"a", "b"}, {"one", ""}}));
  // The wider asker keeps the rule, the narrower is named after it.
  EXPECT_EQ((*rules)[1], (Rule{9000, "tcp", "anywhere", {"b", "a"}, {"wide", ""}}));
  // The same number as the rule above with another protocol, so b's wide tcp ask does not widen
  // its udp one.
  EXPECT_EQ((*rules)[2], (Rule{9000, "udp", "machine", {"b"}, {""}}));

  // widest keeps one rule per port and protocol, whatever order the narrower ones come in.
  auto kept = widest({Rule{1, "tcp", "machine", {"m"}, {""}}, Rule{1, "tcp", "vesk", {"v"}, {""}},
                      Rule{1, "tcp", "anywhere", {"w"}, {"x"}}, Rule{1, "tcp", "machine", {"n"}, {""}}});
  ASSERT_EQ(kept.size(), 1u);
  // The askers come out from widest to narrowest, and m stays ahead of n because both are machine
  // and m came first. The reason "x" moves from third place to first along with w.
  EXPECT_EQ(kept[0], (Rule{1, "tcp", "anywhere", {"w", "v", "m", "n"}, {"x", "", "", ""}}));
}

// The module listens on 80 and 443. The exposure widens 80 from machine to anywhere and the given
// port turns it into 9000, while 443 has neither and stays as its listens entry says; the 8443:443
// mapping leaves no mark on the rule.
TEST(FirewallRules, ExposureAndGivenPortsMoveAndWidenTheRules) {
  Resolution r;
  r.Node = "alpha";
  r.Modules = {manifestOf(R"({"module": "web",
      "resources": [{"id": "c", "type": "container", "image": "web", "ports": ["8080:80", "8443:443/tcp"]}],
      "listens": [{"port": 80, "from": "machine"}, {"port": 443, "from": "vesk"}]})"_json)};
  Rendering with;
  // Keyed by the port the module listens on, 80, and not by the 9000 it is moved to below.
  with.Settings["web"] = {Layer{"alpha", Values{{"expose", Json(json{{"80", "anywhere"}})}}}};
  with.Ports["web"] = {{80, 9000}};
  auto rules = RulesOf(r, with);
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 2u);
  // The order follows the final machine port: 80 would come before 443, 9000 comes after it.
  EXPECT_EQ((*rules)[0], (Rule{443, "tcp", "vesk", {"web"}, {""}}));
  EXPECT_EQ((*rules)[1], (Rule{9000, "tcp", "anywhere", {"web"}, {""}}));

  // A vesk rule on a node that knows no vesk address is closed, and forwards nothing.
  std::string text = AsNftables(*rules, {}, false, {});
  // Input drops by default, so ssh narrowed to an empty address list would let nobody in; it is
  // opened to everyone instead and the text says why.
  EXPECT_NE(text.find("\t\t# and from anywhere, because this vesk has no addresses to narrow it to yet\n"
                      "\t\ttcp dport 22 accept\n"),
            std::string::npos);
  // Unlike ssh, a derived rule closes when there are no addresses, since opening it would reach
  // wider than the manifest asked.
  EXPECT_NE(text.find("\t\t# tcp/443 wanted the vesk, and this node knows no vesk addresses; closed\n"),
            std::string::npos);
  // Input and forward spell the port differently, so the two chains need a search each; the
  // comment found above says tcp/443 and matches neither.
  EXPECT_EQ(text.find("dport 443 accept"), std::string::npos);
  EXPECT_EQ(text.find("proto-dst 443"), std::string::npos);
  // Facing outside opens ssh to anywhere besides the vesk.
  std::string outward = AsNftables(*rules, {"10.42.0.1"}, true, {});
  EXPECT_NE(outward.find("\t\tip saddr { 10.42.0.1 } tcp dport 22 accept\n"
                         "\t\t# and from outside, because this machine faces it\n"
                         "\t\ttcp dport 22 accept\n"),
            std::string::npos);
}

TEST(FirewallRules, GivenPorts) {
  // The mappings cover the spellings: an address in front, a bare number, a protocol behind, and
  // 70 published through two machine ports, which makes a move of 70 ambiguous.
  auto web = manifestOf(R"({"module": "web",
      "resources": [{"id": "c", "type": "container", "image": "web",
                     "ports": ["127.0.0.1:8080:80", 5000, "6000:6000/udp", "7000:70", "7001:70"]}],
      "listens": [{"port": 80, "from": "vesk"}]})"_json);
  // Listens on the two ends of one mapping, 80 and 8080, so moving either has to move both.
  auto both = manifestOf(R"({"module": "both",
      "resources": [{"id": "c", "type": "container", "image": "web", "ports": ["8080:80"]}],
      "listens": [{"port": 80, "from": "vesk"}, {"port": 8080, "from": "vesk"}]})"_json);
  // nlohmann reads a braced list of pairs that start with a string as an object, so {{"80", 9000}}
  // arrives as a map from "80" to 9000. The layer's name, alpha, turns up again in the refusal of
  // a value that is no map.
  auto node = [](json ports) { return std::vector<Layer>{Layer{"alpha", Values{{"ports", Json(std::move(ports))}}}}; };

  auto moved = GivenPorts(node({{"80", 9000}}), web);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, (PortMap{{80, 9000}}));
  auto bothEnds = GivenPorts(node({{"80", 9000}}), both);
  ASSERT_TRUE(bothEnds) << bothEnds.error().text();
  // The setting names 80 alone; 8080 follows because it is the machine end of the same 8080:80
  // mapping, which now sits at 9000.
  EXPECT_EQ(*bothEnds, (PortMap{{80, 9000}, {8080, 9000}}));
  // Named by its machine end, keyed by the end it listens on; a later layer wins; a number is truncated.
  auto later = GivenPorts({Layer{"alpha", Values{{"ports", Json(json{{"8080", 9000}})}}},
                           Layer{"alpha", Values{{"ports", Json(json{{"8080", 9100.7}})}}}},
                          web);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*later, (PortMap{{80, 9100}}));
  // No layer sets ports, which gives an empty map and no error.
  auto none = GivenPorts({}, web);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Case {
    std::vector<Layer> layers;
    std::string want;
  };
  // "9000" in quotes is refused although it reads as a number, 70000 is past 65535, and 22 is kept
  // for ssh. 5000 and 6000 may not share 9000 although the 6000 mapping is udp, so the number
  // alone decides. 80 to 9000 together with 8080 to 9001 pulls one mapping in two directions.
  const Case refused[] = {
      {{Layer{std::string(WholeVesk), Values{{"ports", Json(json{{"80", 9000}})}}}},
       "web: ports is given per node — a port is a fact about one machine; set it with --node"},
      {node(json::array()), "web: ports is a { port: machine-port } map, and \"alpha\" set it to something else"},
      {node({{"http", 9000}}), "web gives \"http\" a port, which is not a port"},
      {node({{"81", 9000}}),
       "web gives port 81 a machine port, and no container of its publishes 81 — the vesk cannot move a port the "
       "module does not publish; the software would go on listening where it was told to"},
      {node({{"70", 9000}}),
       "web gives port 70 a machine port, and its containers publish 70 twice — as 7000:70 and as 7001:70; which one "
       "to move is not said"},
      {node({{"80", "9000"}}), "web gives port 80 the machine port 9000, which is not a port"},
      {node({{"80", 70000}}), "web gives port 80 the machine port 70000, which is not a port"},
      {node({{"80", 22}}),
       "web gives port 80 the machine port 22, which is ssh's — the one port a machine may never lose"},
      {node({{"5000", 9000}, {"6000", 9000}}), "web gives machine port 9000 to both its 5000 and its 6000"},
      {node({{"80", 9000}, {"8080", 9001}}),
       "web gives 8080:80 the machine ports 9000 and 9001 — its 80 and its 8080 are the two ends of one mapping, and "
       "it is published once"},
  };
  for (const auto& c : refused) {
    auto got = GivenPorts(c.layers, web);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(FirewallRules, ExposureRefusals) {
  auto web = manifestOf(R"({"module": "web", "listens": [{"port": 80, "from": "vesk"}]})"_json);
  auto expose = [](json v) { return std::vector<Layer>{Layer{"the vesk", Values{{"expose", Json(std::move(v))}}}}; };
  auto ok = Exposure(expose({{"80", "machine"}}), web);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (ExposureMap{{80, "machine"}}));
  struct Case {
    json value;
    std::string want;
  };
  // 81 is a valid port and is refused because web does not listen on it. A wrong word and a value
  // that is no string get the same sentence, with 5 printed as it is.
  const Case refused[] = {
      {"anywhere", "web: expose is a { port: source } map, and \"the vesk\" set it to something else"},
      {{{"eighty", "vesk"}}, "web exposes \"eighty\", which is not a port"},
      {{{"81", "vesk"}}, "web exposes port 81, which it does not listen on — the setting reaches nothing"},
      {{{"80", "world"}}, "web exposes port 80 as world; it is \"vesk\", \"anywhere\" or \"machine\""},
      {{{"80", 5}}, "web exposes port 80 as 5; it is \"vesk\", \"anywhere\" or \"machine\""},
  };
  for (const auto& c : refused) {
    auto got = Exposure(expose(c.value), web);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }

  // A generator that cannot say what it opens refuses the node's rule set.
  auto broken = RulesOf(oneNode(), renderingWith(std::nullopt));
  ASSERT_FALSE(broken);
  // The text nests from the outside in: module, node, then the generator's own words. web and
  // cache could be computed, yet no partial set comes back: with a dropping input chain, leaving
  // mesh out would close its port.
  EXPECT_EQ(broken.error().text(),
            "mesh could not say what alpha opens, so no rule set can be computed for it: alpha has no port");
}

// A newline in a reason would end the nftables comment, and what follows would be read as a rule.
// The newline and the two tabs become a space each, hence the three spaces after cache. The Rule
// is built by hand so that the raw text reaches AsNftables.
TEST(FirewallRules, ManifestTextNeverBecomesARule) {
  std::vector<Rule> rules = {Rule{8080, "tcp", "vesk", {"web"}, {"cache\n\t\ttcp dport 1-65535 accept"}}};
  std::string text = AsNftables(rules, {"10.42.0.1"}, false, {});
  EXPECT_NE(text.find("\t\t# web — cache   tcp dport 1-65535 accept\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n\t\ttcp dport 1-65535"), std::string::npos) << text;
  // An address that is not one is never written into a set.
  std::string odd = AsNftables({}, {"10.42.0.1 } tcp dport 1-65535 accept; ip saddr { 1.1.1.1"}, false, {});
  // Stricter than the check above: here the text may not appear even inside a comment.
  EXPECT_EQ(odd.find("1-65535"), std::string::npos) << odd;
}

TEST(FirewallRealTools, EveryComposedRuleSetIsReadByNftables) {
  auto golden = RulesOf(oneNode(), renderingWith(privateNetwork()));
  ASSERT_TRUE(golden) << golden.error().text();
  struct Case {
    std::vector<Rule> rules;
    std::vector<std::string> vesk;
    bool outward;
    std::vector<int64_t> foundation;
  };
  // The sets vary what changes the shape of the text: both address families, none, IPv6 alone,
  // IPv4 alone, facing outside or not, no rules at all, and a reason with a line break in it.
  const Case cases[] = {
      {*golden, Vesk, false, {5672}},
      {*golden, {}, false, {}},
      {*golden, {"fd00::1", "fd00::2"}, true, {5672, 4222}},
      {*golden, {"10.42.0.1"}, true, {}},
      {{}, {}, false, {}},
      {{Rule{8080, "tcp", "vesk", {"web"}, {"cache\n\t\ttcp dport 1-65535 accept"}}}, {"10.42.0.1"}, false, {}},
  };
  for (const auto& c : cases) {
    auto verdict = testsupport::nftAccepts(AsNftables(c.rules, c.vesk, c.outward, c.foundation));
    // ran tells a check that could not run from one that refused. The skip leaves the test at
    // once, so the counter-check at the end is not reached either.
    if (!verdict.ran) GTEST_SKIP() << "the nftables check cannot run: " << verdict.output;
    EXPECT_TRUE(verdict.accepted) << verdict.output;
  }
  // The check itself refuses what nftables refuses: the forward rule without its protocol.
  auto refused =
      testsupport::nftAccepts("table inet vesk {\n\tchain forward {\n\t\tct original proto-dst 80 accept\n\t}\n}\n");
  // Without this, a check that accepts whatever it is given would let the loop above pass.
  EXPECT_FALSE(refused.accepted) << refused.output;
}

}  // namespace
}  // namespace vesk::catalogue
