// Composing a node's declaration: a realistic node field by field and byte for byte, the order
// of the inputs never mattering, and the refusals that stop composition.
#include "catalogue/compose.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "unit/catalogue/realistic_node.h"

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;
using fixture::manifestOf;
using fixture::realisticRendering;
using fixture::realisticResolution;

std::string bytesOf(const Composed& c) {
  json out = {{"owner", c.Owner}, {"resources", json::array()}};
  for (const auto& r : c.Resources) out["resources"].push_back(r.get());
  return out.dump(2) + "\n";
}

const json* byId(const Composed& c, const std::string& id) {
  for (const auto& r : c.Resources) {
    if (r->value("id", "") == id) return &r.get();
  }
  return nullptr;
}

TEST(ComposeTest, TheRealisticNodeFieldByField) {
  auto c = Compose(realisticResolution(), realisticRendering());
  ASSERT_TRUE(c) << c.error().text();

  std::vector<std::string> ids;
  for (const auto& r : c->Resources) ids.push_back(r->value("id", ""));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"grant-postgres-database-gamma.blog_main", "grant-postgres-database-beta.shop",
                                      "received-postgres-database", "server", "needs-api-key", "settings", "token",
                                      "secret-mariadb-database", "bound-mariadb-database", "data", "config", "web",
                                      "relay", "fact-hosts", "fact-peers"}));
  EXPECT_EQ(c->Owner.at("server"), "pg");
  EXPECT_EQ(c->Owner.at("fact-peers"), "relay");
  EXPECT_EQ(c->Owner.size(), ids.size());

  // Grants: one file per contributing consumer, none for the one that contributes nothing.
  EXPECT_EQ(byId(*c, "grant-postgres-database-beta.shop")->at("path"), "/etc/tessik/grants/beta.shop.secret");
  auto received = json::parse(byId(*c, "received-postgres-database")->at("content").get<std::string>());
  ASSERT_EQ(received["given"].size(), 2u);
  EXPECT_EQ(received["given"][0]["as"], "vesk_beta_shop");
  EXPECT_EQ(received["given"][1]["as"], "vesk_gamma_bl_main");
  EXPECT_EQ(received["given"][1]["secret"], "/etc/tessik/grants/gamma.blog_main.secret");

  // The vault's own secret and its settled file.
  EXPECT_EQ(byId(*c, "needs-api-key")->at("owner"), "vault");
  EXPECT_EQ(byId(*c, "token")->at("secrets"), (json{{"api-key", "c2VhbGVkLWFwaS1rZXk="}}));
  EXPECT_EQ(json::parse(byId(*c, "settings")->at("content").get<std::string>()),
            (json{{"level", "debug"}, {"limits", {{"burst", 5}, {"rate", 20}}}}));
  EXPECT_FALSE(byId(*c, "settings")->contains("merge"));

  // The shop binds its database on delta.
  EXPECT_EQ(byId(*c, "secret-mariadb-database")->at("path"), "/var/lib/shop/data/db.secret");
  auto bound = json::parse(byId(*c, "bound-mariadb-database")->at("content").get<std::string>());
  EXPECT_EQ(bound["as"], "vesk_alpha_shop");
  EXPECT_EQ(bound["from"], "delta");
  EXPECT_EQ(byId(*c, "config")->at("content"),
            "db=delta:3306\nuser=vesk_alpha_shop\npassword=${secret:mariadb-database}\nhome=/home/ops\nlisten=18080\n");
  const json& web = *byId(*c, "web");
  EXPECT_EQ(web["image"], "10.77.0.3:5000/shop@sha256:5be1");
  EXPECT_EQ(web["ports"], json::array({"18080:8080"}));
  EXPECT_EQ(web["volumes"], json::array({"/var/lib/shop/data:/data"}));
  EXPECT_EQ(web["restart-on"], json::array({"shop.config", "vault.settings"}));
  EXPECT_EQ(byId(*c, "data")->at("path"), "/var/lib/shop/data");

  // The relay: its own hosts first, then every name; the seat port, or nothing.
  const json& relay = *byId(*c, "relay");
  EXPECT_EQ(relay["hosts"], json::array({"upstream:10.0.0.9", "alpha:10.77.0.1", "beta:10.77.0.2", "delta:10.77.0.4"}));
  EXPECT_EQ(relay["env"], (json{{"BROKER_PORT", "25672"}, {"SPARE", ""}}));
  EXPECT_EQ(byId(*c, "fact-peers")->at("path"), "/home/ops/.config/relay/peers");
  EXPECT_EQ(byId(*c, "fact-peers")->at("owner"), "ops");
  EXPECT_EQ(byId(*c, "fact-peers")->at("content"),
            "alpha alpha.vesk.internal ops\nbeta beta.vesk.internal root\ndelta delta.vesk.internal \n");
  EXPECT_EQ(byId(*c, "fact-hosts")->at("into"), "block");
  EXPECT_EQ(
      byId(*c, "fact-hosts")->at("content"),
      "10.77.0.1 alpha.vesk.internal # this machine\n10.77.0.2 beta.vesk.internal\n10.77.0.4 delta.vesk.internal\n");

  // Nothing given was changed.
  EXPECT_EQ(realisticResolution().Modules[1]->Resources[0]->at("merge"), "json");
}

TEST(ComposeTest, TheRealisticNodeByteForByte) {
  auto c = Compose(realisticResolution(), realisticRendering());
  ASSERT_TRUE(c) << c.error().text();
  const std::string path = std::string(VESK_TESTDATA) + "/realistic_node.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  if (std::getenv("VESK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << bytesOf(*c);
    GTEST_SKIP() << "wrote " << path;
  }
  EXPECT_EQ(bytesOf(*c), want.str());
}

// Rebuilds a JSON value with every object's members inserted in a shuffled order.
json shuffled(const json& v, std::mt19937& rng) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(shuffled(item, rng));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  json out = json::object();
  for (const auto& k : keys) out[k] = shuffled(v.at(k), rng);
  return out;
}

template <class Map>
Map refilled(const Map& m, std::mt19937& rng) {
  std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> items(m.begin(), m.end());
  std::shuffle(items.begin(), items.end(), rng);
  Map out;
  for (auto& item : items) out.insert(item);
  return out;
}

Values refilledValues(const Values& v, std::mt19937& rng) {
  Values out;
  for (auto& [k, value] : refilled(v, rng)) out.emplace(k, Json(shuffled(value.get(), rng)));
  return out;
}

TEST(ComposeTest, FillingTheInputsInAnyOrderGivesTheSameBytes) {
  auto first = Compose(realisticResolution(), realisticRendering());
  ASSERT_TRUE(first) << first.error().text();
  const std::string want = bytesOf(*first);
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    Resolution r = realisticResolution();
    for (auto& m : r.Modules) {
      // The same manifest, read from text whose members come in another order.
      m = manifestOf(shuffled(json::parse(ManifestJSON(*m)), rng));
    }
    for (auto& n : r.Needs) n.Serves = refilledValues(n.Serves, rng);
    Rendering with = realisticRendering();
    with.Names = refilled(with.Names.get(), rng);
    with.Machines = refilled(with.Machines.get(), rng);
    with.Accounts = refilled(with.Accounts.get(), rng);
    with.Ports = refilled(with.Ports, rng);
    with.Seats = refilled(with.Seats, rng);
    with.Needed = refilled(with.Needed, rng);
    with.Settings = refilled(with.Settings, rng);
    for (auto& [_, layers] : with.Settings) {
      for (auto& l : layers) l.Values = refilledValues(l.Values, rng);
    }
    for (auto& g : with.Grants) g.Values = refilledValues(g.Values, rng);
    auto again = Compose(r, with);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(bytesOf(*again), want) << "round " << round;
  }
}

// A generator answering from a fixed list.
class FixedGenerator : public Generator {
 public:
  FixedGenerator(Generated g, std::optional<Error> err = {}) : g_(std::move(g)), err_(std::move(err)) {}
  Result<Generated> Resources(std::string_view) const override {
    if (err_) return fail(*err_);
    return g_;
  }

 private:
  Generated g_;
  std::optional<Error> err_;
};

TEST(ComposeTest, GeneratorsDecideWhetherAModuleIsThereAtAll) {
  Resolution r;
  r.Node = "alpha";
  r.Modules = {manifestOf(R"({"module": "mesh", "computed": "vesk-wireguard",
                               "certificate": {"into": "/etc/mesh/cert.pem"}})"_json)};
  Rendering with;
  with.Certificate = "PEM";
  {
    auto c = Compose(r, with);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(),
              "mesh says its resources are computed by \"vesk-wireguard\", and this control plane has no "
              "\"vesk-wireguard\"");
  }
  with.Generators["vesk-wireguard"] = std::make_shared<FixedGenerator>(Generated{{}, false});
  {
    auto c = Compose(r, with);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->Resources.empty());  // not even the certificate
    EXPECT_TRUE(c->Owner.empty());
  }
  with.Generators["vesk-wireguard"] =
      std::make_shared<FixedGenerator>(Generated{{Json(json{{"id", "wg"}, {"type", "file"}})}, true});
  {
    auto c = Compose(r, with);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(c->Resources.size(), 2u);
    EXPECT_EQ(c->Resources[0]->at("id"), "certificate");
    EXPECT_EQ(c->Resources[1]->at("id"), "wg");
    EXPECT_EQ(c->Owner.at("wg"), "mesh");
  }
  with.Generators["vesk-wireguard"] = std::make_shared<FixedGenerator>(Generated{}, Error::make("no hub"));
  auto c = Compose(r, with);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "no hub");
}

TEST(ComposeTest, TheFirewallRuleSetIsAskedForAndNeverLeftOut) {
  Resolution r;
  r.Node = "alpha";
  r.Modules = {manifestOf(R"({"module": "filter", "filtering": {"into": "/etc/nftables.conf"},
                               "resources": [{"id": "svc", "type": "service", "unit": "nftables"}]})"_json)};
  Rendering with;
  auto refused = Compose(r, with);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "filter could not say what alpha opens, so no rule set can be computed for it: this control plane has no "
            "firewall rules to compute it from");

  with.Firewall.Compute = [](const Resolution&, const Rendering&) -> Result<std::shared_ptr<const Rules>> {
    static const int opaque = 0;  // the rules are the firewall's; composition only hands them on
    return std::shared_ptr<const Rules>(std::shared_ptr<const int>(), reinterpret_cast<const Rules*>(&opaque));
  };
  with.Firewall.AsNftables = [](const Rules&, const std::vector<std::string>& vesk, bool outward,
                                const std::vector<int64_t>&) {
    return fmt::format("table inet vesk {{}} # {} {}\n", vesk.size(), outward);
  };
  with.Vesk = {"10.0.0.1"};
  auto c = Compose(r, with);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->Resources.size(), 2u);
  EXPECT_EQ(c->Resources[0].get(), (json{{"id", "filtering"},
                                         {"type", "file"},
                                         {"path", "/etc/nftables.conf"},
                                         {"content", "table inet vesk {} # 1 false\n"},
                                         {"mode", "0600"}}));

  // On an adopted node the module is left out entirely, and the node needs its adoption guard.
  with.Adopted = true;
  auto adopted = Compose(r, with);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().text(), "alpha is adopted, and this control plane has no adoption guard to compose for it");
  with.Adoption.Openings = [](const Rules&, const std::vector<int64_t>&,
                              const std::vector<Json>&) -> Result<std::vector<Json>> {
    return std::vector<Json>{Json(json{{"id", "adoption.opening"}})};
  };
  with.Adoption.GuardResources = [](const std::vector<Json>& out, const std::map<std::string, std::string>&,
                                    const Rules&, const Resolution&, const Rendering&) -> Result<std::vector<Json>> {
    return std::vector<Json>{Json(json{{"id", "adoption.guard"}, {"guarding", out.size()}})};
  };
  c = Compose(r, with);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->Resources.size(), 2u);
  EXPECT_EQ(c->Resources[0]->at("id"), "adoption.opening");
  EXPECT_EQ(c->Resources[1].get(), (json{{"id", "adoption.guard"}, {"guarding", 0}}));
}

TEST(ComposeTest, TheFirstProblemStopsCompositionWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(Resolution&, Rendering&)> change;
    std::string want;
  };
  auto addModule = [](json doc) { return [doc](Resolution& r, Rendering&) { r.Modules.push_back(manifestOf(doc)); }; };
  // Read without the checks, as a manifest stored before module add read its templates.
  auto addUnchecked = [](json doc) {
    return [doc](Resolution& r, Rendering&) { r.Modules.push_back(DecodeManifest(doc.dump()).value()); };
  };
  std::vector<Case> cases{
      {"roster template",
       addUnchecked(
           R"({"module": "bad", "facts": {"roster": {"path": "/etc/r", "template": "{{range .Names}}"}}})"_json),
       "bad cannot render \"roster\": line 1: {{range .Names}} is never closed by {{end}}"},
      {"roster field",
       addModule(R"({"module": "bad", "facts": {"roster": {"path": "/etc/r", "template": "{{.Nodes}}"}}})"_json),
       "bad cannot render \"roster\": line 1: {{.Nodes}} reads the field \"Nodes\", and there is none — the fields "
       "here are \"Machines\", \"Names\", \"Node\" or \"Suffix\""},
      {"roster path", addModule(R"({"module": "bad", "facts": {"roster": {"path": "etc/r", "template": "x"}}})"_json),
       "bad asks for \"roster\" at \"etc/r\", which is not an absolute path"},
      {"own secret not made", addModule(R"({"module": "bad", "own-secrets": {"key": "/etc/bad/key"}})"_json),
       "bad needs a secret called \"key\" and none was made for it"},
      {"secret in env",
       [](Resolution& r, Rendering& with) {
         r.Modules.push_back(manifestOf(R"({"module": "bad", "own-secrets": {"key": "/etc/bad/key"},
             "resources": [{"id": "c", "type": "container", "name": "box", "env": {"PASSWORD": "${secret:key}"}}]})"_json));
         with.Needed["bad"]["key"] = "sealed";
       },
       "bad's container box puts ${secret:…} in its env (PASSWORD). A secret is never filled into an environment "
       "variable: put it in a file the module declares and mount that, or name the file in env-file and say "
       "\"secrets-in-environment\" why"},
      {"unknown directory",  // a manifest stored before it was checked
       [](Resolution& r, Rendering&) {
         r.Modules.push_back(*DecodeManifest(R"({"module": "bad", "resources": [
             {"id": "d", "type": "directory", "place": "."},
             {"id": "f", "type": "file", "path": "/etc/b", "content": "${dir:logs}"}]})"));
       },
       "bad says ${dir:logs}, and bad declares no directory \"logs\". It declares \"d\""},
      {"placeholder digest", addModule(R"({"module": "bad", "resources": [{"id": "c", "type": "container",
                    "image": "registry.example.org/bad@sha256:0000"}]})"_json),
       "bad would send c to a machine pinned to a placeholder digest, which is never a real image — it would be "
       "fetched and fail there. Resolve the tag to a digest first"},
      {"unbuilt",
       addModule(R"({"module": "bad", "resources": [{"id": "c", "type": "container", "artifact": "app"}]})"_json),
       "bad has not been built for this vesk: c is its \"app\" artifact, and no build has published one. Build it — "
       "`build <repository> --path <path>` — and the module will name what came out instead"},
      {"unknown port",
       addModule(R"({"module": "bad", "listens": [{"port": 80, "from": "vesk"}, {"port": 443, "from": "vesk"}],
                    "resources": [{"id": "f", "type": "file", "path": "/etc/b", "content": "${port:8080}"}]})"_json),
       "bad has a file that says ${port:8080}, and bad does not say it listens on 8080. A module is told the port it "
       "was given for something it declared, and it declares 80, 443"},
      {"no certificate",
       [](Resolution& r, Rendering&) {
         r.Modules.push_back(manifestOf(R"({"module": "bad", "certificate": {"into": "/etc/c.pem"}})"_json));
       },
       "bad wants a certificate for this machine and none was issued"},
      {"bus users without the seat", addModule(R"({"module": "bad", "bus-users": "/etc/users"})"_json),
       "bad asks for the vesk's user list and does not claim vesk-broker. That file holds every user's password "
       "hash, so the seat is what authorises it"},
      {"licence key",
       [](Resolution& r, Rendering&) {
         r.Modules.push_back(manifestOf(R"({"module": "bad", "requires": ["model-access"],
                                            "secrets": {"model-access": "/etc/key"}})"_json));
         Needed n;
         n.Name = "model-access";
         n.From = "team";
         n.ByRecord = true;
         n.For = "bad";
         r.Needs.push_back(n);
       },
       "bad on this machine uses the licence \"team\" and no key has been sealed to it. The vesk cannot make one; "
       "supply it again with `licence key team`"},
      {"protected setting",
       [](Resolution&, Rendering& with) {
         with.Settings["vault"].push_back(Layer{"alpha", fixture::valuesOf(R"({"key-file": "/x"})"_json)});
       },
       "alpha sets \"key-file\" on settings, and that module keeps \"key-file\" for itself — it is not settable"},
  };
  for (const auto& c : cases) {
    Resolution r = realisticResolution();
    Rendering with = realisticRendering();
    c.change(r, with);
    auto out = Compose(r, with);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.want) << c.name;
  }
}

TEST(ComposeTest, ConsumerIdentitiesAreCleanedAndKeptShort) {
  EXPECT_EQ(ConsumerIdentity("Web-01.Lab", "--my..shop--"), "vesk_web_01_lab_my_shop");
  EXPECT_EQ(ConsumerIdentity("a", "b_c"), "vesk_a_b_c");
  EXPECT_TRUE(CheckIdentity("node12", "module12"));  // exactly 20
  auto refused = CheckIdentity("node123", "module12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "module12 on node123 is identified as \"vesk_node123_module12\", 21 characters where a backend (an S3 access "
      "key) keeps 20 — give the module a shorter `slug` or shorten the machine's name");
}

TEST(ComposeTest, ContributionsNameThemselvesAndFollowSettings) {
  Resolution r;
  r.Node = "alpha";
  r.At = "alpha.vesk";
  r.PublicDomain = "example.org";
  r.Modules = {manifestOf(R"({"module": "site", "requires": ["proxy"],
      "contributes": {"proxy": {"label": "www", "port": 8080},
                      "tls": {"apex": {"label": "@"}, "named": {"name": "fixed", "label": "x"}}}})"_json)};
  ASSERT_EQ(r.Modules[0]->ContributesMany.size(), 1u);
  SettingsBy settings{{"site", {Layer{"alpha", fixture::valuesOf(R"({"port": 9090})"_json)}}}};
  auto given = contributions(r, settings, {}, {});
  ASSERT_TRUE(given) << given.error().text();
  ASSERT_EQ(given->at("proxy").size(), 1u);
  const Values& v = given->at("proxy")[0].Values;
  EXPECT_EQ(v.at("name")->get<std::string>(), "www.example.org");
  EXPECT_EQ(v.at("internal-name")->get<std::string>(), "www.alpha.vesk");
  EXPECT_EQ(v.at("port")->get<int>(), 9090);
  ASSERT_EQ(given->at("tls").size(), 2u);
  EXPECT_EQ(given->at("tls")[0].Values.at("name")->get<std::string>(), "example.org");
  EXPECT_EQ(given->at("tls")[1].Values.at("name")->get<std::string>(), "fixed");

  auto one = ContributionsFrom(r, "proxy", "site", settings);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->at("port")->get<int>(), 9090);
  auto several = ContributionsFrom(r, "tls", "site", settings);
  ASSERT_TRUE(several && *several);
  EXPECT_TRUE((*several)->empty());
  auto none = ContributionsFrom(r, "cache", "site", settings);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vesk::catalogue
