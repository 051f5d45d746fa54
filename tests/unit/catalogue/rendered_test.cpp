// The fillers of placeholders and the files the vesk writes for a module, each with its messages.
#include "catalogue/rendered.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/words.h"
#include "unit/catalogue/realistic_node.h"

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;
using fixture::manifestOf;
using fixture::valuesOf;

TEST(RenderedTest, ListsReadAsWords) {
  EXPECT_EQ(listed({}, true), "nothing");
  EXPECT_EQ(listed({"a"}, true), "\"a\"");
  EXPECT_EQ(listed({"b", "a"}, false), "a or b");
  EXPECT_EQ(listed({"c", "a", "b"}, true), "\"a\", \"b\" or \"c\"");
}

TEST(RenderedTest, DirectoriesLieUnderTheDataRoot) {
  Manifest m = manifestOf(R"({"module": "shop", "resources": [
      {"id": "data", "type": "directory"}, {"id": "home", "type": "directory", "place": "."},
      {"id": "logs", "type": "directory", "path": "/var/log/shop/"}]})"_json);
  Rendering with;
  EXPECT_EQ(dirsFor(m, with),
            (Dirs{{"data", "/var/lib/shop/data"}, {"home", "/var/lib/shop"}, {"logs", "/var/log/shop"}}));
  with.DataRoot = " /srv/ ";
  EXPECT_EQ(dirsFor(m, with).at("data"), "/srv/shop/data");

  json r = {{"id", "home"}, {"type", "directory"}, {"place", "."}};
  ASSERT_TRUE(dirInto(r, dirsFor(m, with), "shop"));
  EXPECT_EQ(r, (json{{"id", "home"}, {"type", "directory"}, {"path", "/srv/shop"}}));

  auto bad = dirFill("${dir:data}/${dir:cache}", dirsFor(m, with), "shop");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().text(),
      "shop says ${dir:cache}, and shop declares no directory \"cache\". It declares \"data\", \"home\" or \"logs\"");
}

TEST(RenderedTest, SecretsTravelBesideTheFileThatNamesThem) {
  EXPECT_EQ(secretsUsed("${secret:a} ${secret:b} ${secret:a} ${secret:Bad}"), (std::vector<std::string>{"a", "b"}));
  json file = {{"id", "f"}, {"type", "file"}, {"content", "${secret:a}:${secret:a}"}};
  ASSERT_TRUE(intoFile(file, {{"a", "SA"}, {"b", "SB"}}, "shop"));
  EXPECT_EQ(file["secrets"], (json{{"a", "SA"}}));
  EXPECT_EQ(file["content"], "${secret:a}:${secret:a}");

  json other = {{"id", "f"}, {"type", "file"}, {"content", "${secret:c}"}};
  struct Case {
    std::map<std::string, std::string> sealed;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{},
            "shop has a file that says ${secret:c}, and shop has no secret of its own by that name and requires "
            "nothing called that either. A file may name nothing — it has no secrets of its own and requires "
            "nothing that grants one"},
           {{{"b", "x"}, {"a", "y"}},
            "shop has a file that says ${secret:c}, and shop has no secret of its own by that name and requires "
            "nothing called that either. A file may name \"a\" or \"b\""}}) {
    json r = other;
    auto s = intoFile(r, c.sealed, "shop");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }

  // A requirement's credential under the name of an own secret is ambiguous.
  Manifest m = manifestOf(R"({"module": "shop", "requires": ["db"], "secrets": {"db": "/etc/db"},
                              "own-secrets": {"db-key": "/etc/k"}})"_json);
  m.OwnSecrets["db"] = "/etc/x";
  auto clash = sealedFor(m, {}, Rendering{});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(),
            "shop has a secret of its own called \"db\" and also requires \"db\", so a file saying ${secret:db} could "
            "mean either — rename one of them");
}

TEST(RenderedTest, SecretsNeverReachAnEnvironment) {
  json box = {{"id", "c"}, {"type", "container"}, {"name", "box"}, {"env-file", {"/etc/app.env"}}};
  std::set<std::string> secretFiles =
      secretFilesOf({json{{"type", "file"}, {"path", "/etc/app.env"}, {"content", "K=${secret:k}"}},
                     json{{"type", "file"}, {"path", "/etc/plain"}, {"content", "x"}}});
  EXPECT_EQ(secretFiles, (std::set<std::string>{"/etc/app.env"}));
  auto refused = refuseSecretsInEnvironment(box, secretFiles, "shop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "shop's container box reads /etc/app.env as an env-file, and that file carries a secret, so the secret "
            "reaches the process environment — readable in `docker inspect` and /proc (ulvert/hq 04-ISSUES/041). "
            "Mount the secret's file and point the program at it, or, if the program reads only its environment, say "
            "so on the container: \"secrets-in-environment\": \"<why>\"");
  box["secrets-in-environment"] = "the vendor's image reads only its environment";
  EXPECT_TRUE(refuseSecretsInEnvironment(box, secretFiles, "shop"));
  box["secrets-in-environment"] = "  ";
  EXPECT_FALSE(refuseSecretsInEnvironment(box, secretFiles, "shop"));
}

TEST(RenderedTest, BindingsAnswerWhatTheProviderServes) {
  Manifest m = manifestOf(R"({"module": "shop", "slug": "sh", "requires": ["db"]})"_json);
  Needed n;
  n.Name = "db";
  n.From = "delta";
  n.At = "delta.vesk";
  n.For = "shop";
  n.Serves = valuesOf(R"({"port": 5432.0, "ratio": 1.50, "tls": false, "hosts": ["a"]})"_json);
  Known known = knownFor(m, {n}, "alpha");
  EXPECT_EQ(known.at("db"), (std::map<std::string, std::string>{{"as", "vesk_alpha_sh"},
                                                                {"at", "delta.vesk"},
                                                                {"from", "delta"},
                                                                {"hosts", "[\"a\"]"},
                                                                {"port", "5432"},
                                                                {"ratio", "1.5"},
                                                                {"tls", "false"}}));
  json file = {{"type", "file"}, {"content", "${bound:db:at}:${bound:db:port} ${bound:db:port}"}};
  ASSERT_TRUE(boundInto(file, known, "shop"));
  EXPECT_EQ(file["content"], "delta.vesk:5432 5432");

  struct Case {
    std::string content, want;
  };
  for (const auto& c :
       std::vector<Case>{{"${bound:cache:host}",
                          "shop has a file that says ${bound:cache:host}, and shop does not require \"cache\". "
                          "It may name \"db\""},
                         {"${bound:db:user}",
                          "shop asks its db binding for \"user\", and what answers it says \"as\", \"at\", "
                          "\"from\", \"hosts\", \"port\", \"ratio\" or \"tls\""}}) {
    json r = {{"type", "file"}, {"content", c.content}};
    auto s = boundInto(r, known, "shop");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }

  n.ByRecord = true;
  auto bound = json::parse(boundFile("/etc/b.json", "vesk_alpha_sh", n)["content"].get<std::string>());
  EXPECT_EQ(bound["at"], "a record in this vesk, not a machine");
  EXPECT_EQ(bound["binding"], 1);
}

TEST(RenderedTest, MachineFactsPortsAndSeats) {
  Resolution r;
  r.Node = "alpha";
  r.At = "alpha";
  r.Account = "root";
  auto facts = machineFacts(r, {{"alpha", "10.0.0.1"}}, "10.0.0.0/16");
  EXPECT_EQ(facts, (std::map<std::string, std::string>{{"account", "root"},
                                                       {"account-home", "/root"},
                                                       {"address", "10.0.0.1"},
                                                       {"at", "alpha"},
                                                       {"name", "alpha"},
                                                       {"vesk-range", "10.0.0.0/16"}}));
  json owned = {{"type", "file"}, {"owner", "${machine:account}"}, {"content", "${machine:hostname}"}};
  auto s = machineInto(owned, facts, "shop");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "shop has a content that says ${machine:hostname}, and this machine says account, "
            "account-home, address, at, name or vesk-range");

  Rendering with;
  with.Given["shop"] = {{80, 9000}};
  with.Ports["shop"] = {{80, 18080}, {443, 18443}};
  with.Seats["vesk-broker"] = {{5672, 25672}};
  std::vector<Listening> listens{{80, "", "vesk"}, {443, "", "vesk"}};
  json c = {{"type", "container"},
            {"name", "web"},
            {"env", {{"A", "${port:80}/${port:443}"}, {"B", "${seat:vesk-broker:5672}${seat:vesk-broker:1}"}}}};
  ASSERT_TRUE(portInto(c, "shop", listens, with));
  ASSERT_TRUE(seatInto(c, "shop", with));
  EXPECT_EQ(c["env"], (json{{"A", "9000/18443"}, {"B", "25672"}}));

  json bad = {{"type", "container"}, {"name", "web"}, {"env", {{"P", "${port:8080}"}}}};
  s = portInto(bad, "shop", {}, with);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "shop's container web sets P to something that says ${port:8080}, and shop does not "
            "say it listens on 8080. A module is told the port it was given for something it "
            "declared, and it declares no ports at all");
  json seat = {{"type", "file"}, {"content", "${seat:vesk-broker:70000}"}};
  s = seatInto(seat, "shop", with);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "shop has a file that says ${seat:vesk-broker:70000}, and 70000 is not a port");
}

TEST(RenderedTest, PublishedPortsTakeTheirMachineSide) {
  Rendering with;
  with.Given["shop"] = {{80, 9000}, {8443, 9443}};
  with.Ports["shop"] = {{53, 10053}};
  json c = {{"type", "container"},
            {"ports", {80, "53", "udp", "127.0.0.1:8080:80/tcp", "8443:443", "7000:7000", "[::1]:9:9"}}};
  publishedOn(c, "shop", with);
  EXPECT_EQ(c["ports"],
            json::array({"9000:80", "10053:53", "udp", "127.0.0.1:9000:80/tcp", "9443:443", "7000:7000", "[::1]:9:9"}));
}

TEST(RenderedTest, JailsAreWrittenInNameOrder) {
  Manifest a = manifestOf(R"({"module": "zeta", "jails": [{"name": "web", "failregex": "^bad <HOST>$",
                              "jail": "port = http\n\n"}]})"_json);
  Manifest b =
      manifestOf(R"({"module": "alpha", "jails": [{"name": "ssh", "failregex": "x", "jail": "port = ssh"}]})"_json);
  for (const auto& modules : {std::vector<SharedManifest>{a, b}, std::vector<SharedManifest>{b, a}}) {
    auto out = jailsInto(modules, Jailing{"/etc/jail.d/vesk.conf", "/etc/filter.d/"});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["content"],
              "# The vesk's jails, composed from the modules this node runs. Do not edit —\n"
              "# replaced whenever the node's modules change (ulvert/hq to-be 31).\n"
              "\n# from alpha\n[ssh]\nenabled = true\nfilter = ssh\nport = ssh\n"
              "\n# from zeta\n[web]\nenabled = true\nfilter = web\nport = http\n");
    EXPECT_EQ(out[1]["id"], "filter-ssh");
    EXPECT_EQ(out[2]["path"], "/etc/filter.d/web.conf");
    EXPECT_EQ(out[2]["content"],
              "# Generated by the vesk (from module zeta). Do not edit.\n[Definition]\n"
              "failregex = ^bad <HOST>$\n");
  }
}

TEST(RenderedTest, RosterFilesAtHomeFollowTheAccount) {
  Manifest m = manifestOf(R"({"module": "desk", "facts": {"ssh": {"path": "/.ssh/known", "home": true,
                              "template": "{{range .Names}}{{.Name}}@{{.Address}} {{.Account}}\n{{end}}"}}})"_json);
  Resolution r;
  r.Node = "alpha";
  auto none = FactsInto(m, r, {{"alpha", "10.0.0.1"}}, {}, {}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());  // no account, no home file
  r.Account = "root";
  auto out = FactsInto(m, r, {{"alpha.vesk", "10.0.0.1"}, {"beta", ""}, {"gamma", "10.0.0.3"}}, {},
                       {{"alpha", "ops"}, {"gamma.vesk", "g"}}, ".vesk");
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0], (json{{"id", "fact-ssh"},
                             {"type", "file"},
                             {"path", "/root/.ssh/known"},
                             {"mode", "0644"},
                             {"owner", "root"},
                             {"content", "alpha@10.0.0.1 ops\ngamma@10.0.0.3 \n"}}));
}

TEST(RenderedTest, ArtifactReferencesAreRoutedToTheStore) {
  struct Case {
    std::string in, recorded;
  };
  for (const auto& c : std::vector<Case>{
           {"registry.example.org/shop@sha256:ab", "artifact-store://shop@sha256:ab"},
           {"localhost/shop@sha256:ab", "artifact-store://shop@sha256:ab"},
           {"10.0.0.3:5000/team/shop@sha256:ab", "artifact-store://team/shop@sha256:ab"},
           {"http://10.0.0.3:5000/v2/shop/blobs/sha256:ab", "artifact-store://shop/blobs/sha256:ab"},
           {"library/shop@sha256:ab", "library/shop@sha256:ab"},
           {"registry.example.org/shop:1", "registry.example.org/shop:1"},
       }) {
    EXPECT_EQ(Recorded(c.in), c.recorded) << c.in;
  }
  EXPECT_EQ(Routed("artifact-store://shop/blobs/sha256:ab", "store:5000"), "http://store:5000/v2/shop/blobs/sha256:ab");
  EXPECT_EQ(Rerouted("registry.example.org/shop@sha256:ab", "store:5000"), "store:5000/shop@sha256:ab");

  Rendering with;
  with.Built = {"shop"};
  json never = {{"id", "c"}, {"image", "registry.example.org/blog@sha256:ab"}};
  ASSERT_TRUE(artifactsInto(never, "blog", with));
  EXPECT_EQ(never["image"], "registry.example.org/blog@sha256:ab");  // never built here: left alone
  json stored = {{"id", "c"}, {"source", "artifact-store://shop/blobs/sha256:ab"}};
  auto s = artifactsInto(stored, "shop", with);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().text(),
      "shop's c names artifact-store://shop/blobs/sha256:ab, which is in the vesk's artifact store, and this vesk "
      "has no artifact store on its network to fetch it from — nothing assigned offers artifact-store, or the "
      "machine offering it is not on the private network");
  with.ArtifactStore = "store:5000";
  json built = {{"id", "c"}, {"image", "registry.example.org/shop@sha256:ab"}};
  ASSERT_TRUE(artifactsInto(built, "shop", with));
  EXPECT_EQ(built["image"], "store:5000/shop@sha256:ab");
}

}  // namespace
}  // namespace vesk::catalogue
