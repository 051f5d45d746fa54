// What composition adds for an adopted node (openings, the guard) and the converge preview with
// its digest and the fate of each reachable port.
#include "catalogue/adoption.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/compose.h"
#include "catalogue/firewall.h"
#include "realistic_node.h"
#include "tools/realtools.h"

namespace vesk::adoption {
namespace {

using json = nlohmann::json;
using catalogue::Json;
using catalogue::Rule;
using catalogue::fixture::manifestOf;

std::vector<Json> jsons(const json& list) {
  std::vector<Json> out;
  for (const auto& r : list) out.emplace_back(r);
  return out;
}

json plain(const std::vector<Json>& list) {
  json out = json::array();
  for (const auto& r : list) out.push_back(r.get());
  return out;
}

TEST(AdoptedNode, OpeningsAskWhatTheRulesAndTheFoundationAsk) {
  catalogue::Rules rules;
  rules.List = {
      {443, "tcp", "anywhere", {"web"}, {""}},    {5432, "tcp", "vesk", {"db"}, {""}},
      {8081, "tcp", "machine", {"web"}, {""}},    {8080, "tcp", "vesk", {"app"}, {""}},
      {51820, "udp", "anywhere", {"mesh"}, {""}},
  };
  // 443 is published by a container; 8080 only on loopback, which the runtime does not forward.
  auto published = Published(jsons(json::parse(R"([
    {"id": "web", "type": "container", "ports": ["443:8443", "[::1]:9000:90/udp"]},
    {"id": "app", "type": "container", "ports": ["127.0.0.1:8080:80"]},
    {"id": "conf", "type": "file", "ports": ["5432:5432"]}])")));
  EXPECT_EQ(published, (PublishedPorts{{"tcp", {{443, 8443}}}}));

  // The foundation port widens the vesk rule on 5432 to everywhere, never the other way round.
  auto openings = plain(Openings(rules, {5432}, published));
  EXPECT_EQ(openings, json::parse(R"([
    {"id": "adoption.opening-tcp-443-forwarded", "type": "opening", "port": 443, "protocol": "tcp",
     "from": "everywhere", "path": "forwarded", "to": 8443},
    {"id": "adoption.opening-tcp-5432-incoming", "type": "opening", "port": 5432, "protocol": "tcp",
     "from": "everywhere", "path": "incoming"},
    {"id": "adoption.opening-tcp-8080-incoming", "type": "opening", "port": 8080, "protocol": "tcp",
     "from": "vesk", "path": "incoming"},
    {"id": "adoption.opening-udp-51820-incoming", "type": "opening", "port": 51820, "protocol": "udp",
     "from": "everywhere", "path": "incoming"}])"));
}

// An adopted node with "app" taken and "db" and "filter" not.
catalogue::Resolution adoptedNode() {
  catalogue::Resolution r;
  r.Node = "old1";
  r.Modules = {
      manifestOf(R"({"module": "filter", "filtering": {"into": "/etc/nftables.conf"},
                     "resources": [{"id": "nft", "type": "package", "package": "nftables"}]})"_json),
      manifestOf(R"({"module": "db", "listens": [{"port": 5432, "from": "vesk"}],
                     "resources": [{"id": "pg", "type": "container", "image": "pg@sha256:ab12", "ports": ["5432"]}]})"_json),
      manifestOf(R"({"module": "app", "guards": [9090, 7000, 443],
                     "listens": [{"port": 8080, "from": "vesk"}, {"port": 443, "from": "anywhere"}],
                     "resources": [{"id": "web", "type": "container", "image": "app@sha256:cd34",
                                    "ports": ["8080", "9191:9090", "443"]}]})"_json),
  };
  return r;
}

catalogue::Rendering adoptedRendering() {
  catalogue::Rendering with;
  with.Adopted = true;
  with.Taken = {"app"};
  with.Ports["app"] = {{8080, 18080}};
  with.Firewall = catalogue::Firewall();
  with.Adoption = Envelope();
  return with;
}

TEST(AdoptedNode, ComposesOpeningsThenTheGuardThenTheModules) {
  auto composed = catalogue::Compose(adoptedNode(), adoptedRendering());
  ASSERT_TRUE(composed) << composed.error().text();
  std::vector<std::string> ids;
  for (const auto& r : composed->Resources) ids.push_back(r->at("id").get<std::string>());
  // The filter module contributes nothing on an adopted node.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"adoption.opening-tcp-443-forwarded", "adoption.opening-tcp-5432-forwarded",
                                     "adoption.opening-tcp-18080-forwarded", "adoption.guard-package", "adoption.guard",
                                     "adoption.guard-unit", "adoption.guard-running", "pg", "web"}));
  EXPECT_FALSE(composed->Owner.contains("nft"));

  // Taken "app": its published vesk port at its machine port, and its guards — 9090 at the side
  // its container publishes it on, 7000 as it is — but never 443, which is open to anywhere.
  // Untaken "db" is left to the firewall the machine has.
  std::vector<int64_t> ports = {7000, 9191, 18080};
  const auto& guard = composed->Resources[4].get();
  EXPECT_EQ(guard.at("content").get<std::string>(), AsGuard(ports));
  EXPECT_NE(guard.at("content").get<std::string>().find("tcp dport { 7000, 9191, 18080 } drop\n"), std::string::npos);
  EXPECT_EQ(composed->Resources[6].get(), json::parse(R"({"id": "adoption.guard-running", "type": "service",
    "unit": "vesk-guard.service", "state": "running", "boot": "enabled",
    "restart-on": ["adoption.guard-unit"], "reload-on": ["adoption.guard"]})"));
}

TEST(AdoptedNode, NothingToGuardComposesNoGuard) {
  EXPECT_TRUE(GuardResources({}).empty());
  auto with = adoptedRendering();
  with.Taken.clear();
  auto composed = catalogue::Compose(adoptedNode(), with);
  ASSERT_TRUE(composed) << composed.error().text();
  for (const auto& r : composed->Resources)
    EXPECT_EQ(r->at("id").get<std::string>().find("adoption.guard"), std::string::npos);
}

TEST(AdoptedNode, TheRealToolsAcceptTheGuard) {
  auto nft = testsupport::nftAccepts(AsGuard({22000, 5432, 8080}));
  if (!nft.ran) {
    std::printf("nft -c not run: %s\n", nft.output.c_str());
  } else {
    EXPECT_TRUE(nft.accepted) << nft.output;
  }
  auto unit = testsupport::systemdAccepts("vesk-guard.service", std::string(GuardUnit));
  if (!unit.ran) {
    std::printf("systemd-analyze verify not run: %s\n", unit.output.c_str());
  } else {
    EXPECT_TRUE(unit.accepted) << unit.output;
  }
}

DerivedFilter filterOf(std::vector<std::string> vesk, bool outward = false) {
  DerivedFilter f;
  f.Rules = {
      {80, "tcp", "anywhere", {"web"}, {""}},
      {5432, "tcp", "vesk", {"db", "stats"}, {"", ""}},
      {6379, "tcp", "machine", {"cache"}, {""}},
  };
  f.Foundation = {5671};
  f.Vesk = std::move(vesk);
  f.Outward = outward;
  return f;
}

TEST(ConvergePreview, FateOfEachReachablePort) {
  struct Case {
    Reach reach;
    DerivedFilter filter;
    std::string fate;
  } cases[] = {
      {{"tcp", "0.0.0.0", 22},
       filterOf({"10.42.0.1"}),
       "WILL CLOSE to everything outside the private network — ssh stays open from the vesk, never closed there"},
      {{"tcp", "10.42.0.1", 22}, filterOf({"10.42.0.1"}), "stays open — ssh is never closed"},
      {{"tcp", "0.0.0.0", 22}, filterOf({"10.42.0.1"}, true), "stays open — ssh is never closed"},
      {{"tcp", "0.0.0.0", 22}, filterOf({}), "stays open — ssh is never closed"},
      {{"tcp", "0.0.0.0", 5671}, filterOf({}), "stays open — the vesk's own, from anywhere"},
      {{"tcp", "0.0.0.0", 3000}, filterOf({}), "WILL CLOSE — no module assigned here declares it"},
      {{"udp", "0.0.0.0", 80}, filterOf({}), "WILL CLOSE — no module assigned here declares it"},
      {{"tcp", "::", 5432},
       filterOf({}),
       "WILL CLOSE — declared by db, stats from the vesk, and this node knows no vesk addresses"},
      {{"tcp", "0.0.0.0", 5432},
       filterOf({"10.42.0.1"}),
       "WILL CLOSE to everything outside the private network — declared by db, stats from the vesk only"},
      {{"tcp", "[fd00::1]", 5432}, filterOf({"fd00::1"}), "declared by db, stats (from vesk)"},
      {{"tcp", "0.0.0.0", 6379}, filterOf({}), "WILL CLOSE to the network — declared by cache for this machine only"},
      {{"tcp", "0.0.0.0", 80}, filterOf({}), "declared by web (from anywhere)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fate(c.reach, c.filter), c.fate) << c.reach.Address << " " << c.reach.description();
  }
}

PreviewOf previewOf() {
  PreviewOf of;
  of.Node = "old1";
  of.ReportedAt = "2024-03-09 17:05:00";
  of.Reachable = {
      {"tcp", "0.0.0.0", 22, "sshd"},
      {"tcp", "127.0.0.1", 6379, "redis-server"},
      {"tcp", "0.0.0.0", 80, "docker-proxy", true, 8080},
      {"tcp", "[::1]", 9000},
  };
  of.HeldItems = {
      {"c1", "web", "container", "legacy-web", std::nullopt, "", ""},
      {"f1", "web", "file", "/etc/nginx/nginx.conf", std::nullopt, "", "/var/lib/vesk-host/kept/nginx.conf"},
      {"f2", "db", "file", "/etc/db.conf", std::nullopt, "", ""}};
  of.Firewall = "ufw";
  of.ToTake = {"nftables", "web"};
  of.FilterModule = "nftables";
  of.FilterAssigned = false;
  return of;
}

TEST(ConvergePreview, TextGolden) {
  auto p = MakePreview(previewOf(), filterOf({"10.42.0.1"}));
  EXPECT_EQ(p.Text,
            "converging old1\n"
            "\n"
            "  reachable on the machine now, as it reported at 2024-03-09 17:05:00:\n"
            "    tcp/22 sshd                                  WILL CLOSE to everything outside the private network — "
            "ssh stays open from the vesk, never closed there\n"
            "    tcp/80 docker-proxy (published, container port 8080) declared by web (from anywhere)\n"
            "    not previewed: traffic the machine routes that is not a published port (a tunnel, NAT in the found "
            "firewall) — the derived filter drops it unless a module declares it\n"
            "\n"
            "  the flip takes:\n"
            "    nftables\n"
            "    web\n"
            "      replacing the found container legacy-web (c1)\n"
            "      replacing the found file /etc/nginx/nginx.conf (f1), original kept at "
            "/var/lib/vesk-host/kept/nginx.conf\n"
            "\n"
            "  and assigns nftables, which loads the vesk's filter in place of its guard\n"
            "  the found firewall (ufw) is disabled, never flushed: its configuration stays on disk");
  EXPECT_EQ(p.Digest.size(), 12u);
  EXPECT_EQ(p.Digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ConvergePreview, DigestFollowsWhatTheFlipWouldDo) {
  const auto filter = filterOf({"10.42.0.1"});
  const std::string first = MakePreview(previewOf(), filter).Digest;
  EXPECT_EQ(MakePreview(previewOf(), filter).Digest, first);

  // The time of the report and the order of the lines are not what the flip does.
  auto later = previewOf();
  later.ReportedAt = "2024-03-09 17:10:00";
  std::swap(later.Reachable[0], later.Reachable[2]);
  EXPECT_EQ(MakePreview(later, filter).Digest, first);

  auto changed = previewOf();
  changed.Reachable[2].Port = 81;
  EXPECT_NE(MakePreview(changed, filter).Digest, first);
  auto assigned = previewOf();
  assigned.FilterAssigned = true;
  EXPECT_NE(MakePreview(assigned, filter).Digest, first);
  auto loopbackOnly = previewOf();
  loopbackOnly.Reachable = {{"tcp", "127.0.0.1", 6379}, {"tcp", "localhost", 80}, {"tcp", "[::1]", 22}};
  auto partial = MakePreview(loopbackOnly, filter);
  EXPECT_NE(partial.Text.find("    nothing reported — this account looks partial, and the flip is refused on it\n"),
            std::string::npos);
  EXPECT_NE(partial.Digest, first);

  auto nothing = previewOf();
  nothing.ToTake.clear();
  nothing.FilterAssigned = true;
  nothing.Firewall = "none";
  auto t = MakePreview(nothing, filter).Text;
  EXPECT_NE(t.find("  the flip takes:\n    nothing — every module is taken already\n  no firewall was found on the "
                   "machine; the vesk's filter is its first"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::adoption
