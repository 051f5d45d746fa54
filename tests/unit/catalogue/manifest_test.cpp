// Reading and writing manifests, the questions a manifest answers, and resolving built artifacts.
#include "catalogue/manifest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/cron.h"
#include "catalogue/seats.h"

namespace vesk::catalogue {
namespace {

using json = nlohmann::json;

// Every field other than these two keeps its default, so comparing a parsed manifest with the
// result also checks that the reader set nothing else.
Manifest named(std::string module, std::string version = "") {
  Manifest m;
  m.Module = std::move(module);
  m.Version = std::move(version);
  return m;
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. A text that
// fails to parse marks the test as failed and yields an empty manifest, so the caller carries on
// and its later checks may fail too. The error is only asked for when parsing failed, since the
// message after the check is evaluated only then.
Manifest mustParse(const std::string& raw) {
  auto m = ParseManifest(raw);
  EXPECT_TRUE(m) << m.error().text();
  return m ? *m : Manifest{};
}

TEST(ManifestReadTest, WhatCannotBeReadIsRefusedWithTheReadersWords) {
  struct Case {
    std::string raw, want;
  };
  // The whole message is compared, including the path to the bad value, which is built from keys
  // and indexes such as listens[0].port. The first two cases fix the precedence of a renamed key:
  // "needs" is reported with its new name even when another unknown key, "aaa", stands beside it.
  // The hint belongs to the top level only, because "needs" inside a listens entry is a plain
  // unknown key. A null is refused as a requirement's secrets, although it may stand for the whole
  // secrets object.
  std::vector<Case> cases{
      {R"({"module":"shop","needs":{"key":"/k"}})",
       R"(this manifest says "needs", which is now called "own-secrets": unknown key "needs")"},
      {R"({"needs":{"key":"/k"},"aaa":1,"module":"shop"})",
       R"(this manifest says "needs", which is now called "own-secrets": unknown key "needs")"},
      {R"({"module":"shop","colour":"red"})", R"(this is not a module manifest: unknown key "colour")"},
      {R"([{"module":"shop"}])", "this is not a module manifest: a manifest is a JSON object, not an array"},
      {R"({"module":5})", "this is not a module manifest: module: wanted a string, found 5"},
      {R"({"module":"shop","listens":[{"port":"80"}]})",
       "this is not a module manifest: listens[0].port: wanted a whole number, found a string"},
      {R"({"module":"shop","listens":[{"port":80.5}]})",
       "this is not a module manifest: listens[0].port: wanted a whole number, found 80.5"},
      {R"({"module":"shop","listens":[{"port":80,"needs":1}]})",
       R"(this is not a module manifest: listens[0]: unknown key "needs")"},
      {R"({"module":"shop","facts":{"hosts":{"path":"/etc/hosts","shared":"yes"}}})",
       "this is not a module manifest: facts.hosts.shared: wanted true or false, found a string"},
      {R"({"module":"shop","build":{"artifacts":[{"name":"a","context":{"repo":"x"}}]}})",
       R"(this is not a module manifest: build.artifacts[0].context: unknown key "repo")"},
      {R"({"module":"shop","provides":[5]})",
       "this is not a module manifest: provides[0]: wanted a name or an object, found 5"},
      {R"({"module":"shop","resources":["file"]})",
       "this is not a module manifest: resources[0]: wanted an object, found a string"},
      {R"({"module":"shop","secrets":["/a"]})",
       "this is not a module manifest: secrets: an object of requirement to path, or to {local name: path}: "
       "wanted an object, found an array"},
      {R"({"module":"shop","secrets":{"db":5}})",
       "this is not a module manifest: secrets.db: a path, or an object of local name to path, not 5"},
      {R"({"module":"shop","secrets":{"db":null}})",
       "this is not a module manifest: secrets.db: a path, or an object of local name to path, not null"},
      {R"({"module":"shop","secrets":{"db":{"main":["/a"]}}})",
       "this is not a module manifest: secrets.db: an object of local name to path: main: wanted a string, "
       "found an array"},
      {R"({"module":"shop","contributes":"db"})",
       "this is not a module manifest: contributes: an object of requirement to values, or to {local name: "
       "values}: wanted an object, found a string"},
      {R"({"module":"shop","contributes":{"db":[1]}})",
       "this is not a module manifest: contributes.db: an object of values, or of local name to values: wanted "
       "an object, found an array"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.raw);
    // ASSERT, because the next line reads the error, which exists only when reading failed. The
    // raw text is printed to tell which case it was.
    ASSERT_FALSE(m) << c.raw;
    EXPECT_EQ(m.error().text(), c.want) << c.raw;
  }
  // Only the start of the message is compared, since what follows is the JSON library's own
  // account of where parsing stopped.
  auto broken = ParseManifest(R"({"module":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("this is not a module manifest: it is not JSON: parse error"))
      << broken.error().text();
}

// Nesting deeper than any JSON from outside may is refused while reading, before anything
// recurses over the document (stored, copied or compared, 100,000 levels overflowed the stack).
TEST(ManifestReadTest, DeepNestingIsRefusedWhereverItIs) {
  // Gives valid JSON made of arrays inside one another: deep(2) is "[[]]". The length is twice the
  // number of levels.
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The surrounding document counts towards the depth. For "x" in a resource the outer object, the
  // resources array and the resource object take three levels, so deep(127) reaches 130 and is
  // refused. The first two texts also hold an array where a string or a path is wanted, yet the
  // error is about depth, so that check must come before the types are looked at.
  for (const std::string& raw : {
           R"({"module":"shop","resources":[{"id":)" + deep(100'000) + "}]}",
           R"({"module":"shop","secrets":{"db":)" + deep(100'000) + "}}",
           R"({"module":"shop","resources":[{"id":"a","type":"file","x":)" + deep(100'000) + "}]}",
           R"({"module":"shop","resources":[{"id":"a","type":"file","x":)" + deep(127) + "}]}",
       }) {
    auto m = ParseManifest(raw);
    // The deepest texts run to 200,000 characters, so a failure prints only the first 80.
    ASSERT_FALSE(m) << raw.substr(0, 80);
    EXPECT_EQ(m.error().text(), "this is not a module manifest: it is nested deeper than 128 levels");
  }
  // Three enclosing levels and 125 arrays make exactly 128, the deepest nesting that is still
  // accepted. An unknown key such as "x" is no error here, because a resource keeps whatever keys
  // it is given.
  auto fits = ParseManifest(R"({"module":"shop","resources":[{"id":"a","type":"file","x":)" + deep(125) + "}]}");
  EXPECT_TRUE(fits) << fits.error().text();
}

// What follows the first value is not even valid JSON, so this fails if the reader parses on to
// the end of the text.
TEST(ManifestReadTest, OnlyTheFirstValueIsRead) {
  EXPECT_EQ(mustParse(R"( {"module":"shop"} {"module": trailing)").Module, "shop");
  // null stands for an absent value.
  auto m = mustParse(R"({"module":"shop","version":null,"build":null,"secrets":null,"listens":null})");
  EXPECT_EQ(m, named("shop"));
}

// The shape of each value decides where it is stored. A secret given as a string goes to Secrets,
// and one given as an object goes to SecretsMany. A contribution goes to ContributesMany only if
// it has values and all of them are objects; otherwise it goes to Contributes as a single set.
TEST(ManifestReadTest, SecretsAndContributionsTakeTwoShapes) {
  auto read = DecodeManifest(R"({"module":"shop","requires":["db","cache","queue"],
    "secrets":{"db":{"main":"/etc/shop/main","audit":"/etc/shop/audit"},"cache":"/etc/shop/cache","queue":{}},
    "contributes":{
      "db":{"main":{"size":1},"audit":{}},
      "cache":{"size":1,"main":{"x":1}},
      "queue":{}}})");
  ASSERT_TRUE(read) << read.error().text();
  Manifest m = *read;
  EXPECT_EQ(m.Secrets, (std::map<std::string, std::string>{{"cache", "/etc/shop/cache"}}));
  // An empty object is still the many-file shape, so "queue" is kept with no files instead of
  // being dropped.
  EXPECT_EQ(m.SecretsMany, (std::map<std::string, std::map<std::string, std::string>>{
                               {"db", {{"audit", "/etc/shop/audit"}, {"main", "/etc/shop/main"}}}, {"queue", {}}}));
  // The sizes are checked before the lookups below, because looking up a missing key with [] would
  // add it and hide that it was absent. "cache" is not counted here: its "size" is a number, which
  // makes "main" an ordinary value of one set.
  ASSERT_EQ(m.ContributesMany.size(), 1u);
  EXPECT_EQ(m.ContributesMany["db"]["main"]["size"]->get<int>(), 1);
  EXPECT_TRUE(m.ContributesMany["db"]["audit"].empty());
  // Not every value an object: one set of values. An empty object: one empty set.
  ASSERT_EQ(m.Contributes.size(), 2u);
  EXPECT_EQ(m.Contributes["cache"]["main"].dump(), R"({"x":1})");
  EXPECT_TRUE(m.Contributes["queue"].empty());

  // The requirements of both shapes are merged into one sorted list, and "queue" is named although
  // it has no files.
  EXPECT_EQ(m.SecretRequirements(), (std::vector<std::string>{"cache", "db", "queue"}));
  // A secret with a single path has no local name, so its entry carries an empty one. With the
  // object shape each file carries its key.
  EXPECT_EQ(m.SecretFiles("cache"), (std::vector<SecretFile>{{"", "/etc/shop/cache"}}));
  EXPECT_EQ(m.SecretFiles("db"), (std::vector<SecretFile>{{"audit", "/etc/shop/audit"}, {"main", "/etc/shop/main"}}));
  EXPECT_TRUE(m.SecretFiles("queue").empty());
  // A requirement the manifest never mentions gives an empty list, the same answer as one declared
  // without files.
  EXPECT_TRUE(m.SecretFiles("nothing").empty());
}

// Shared by the writing, question and resolving tests, which refer to its entries by position,
// such as Resources[3] or Claims[1], so new entries belong at the end of a list. The round trip
// also demands that every key here is written back, so a field the writer leaves out when empty,
// such as a version of "", can't be added. The ports of "app" cover a bare text, an address with
// stray spaces, a number and a text that is no port at all.
const char* fullManifest = R"({
  "module": "ledger", "version": "2", "slug": "ldg",
  "provides": ["ledger-api", {"name": "ledger-events", "scope": "vesk"}, {"name": "ledger-ui", "scope": "node"}],
  "requires": ["postgres-database"],
  "emits": ["posted"], "consumes": ["billing.*"],
  "claims": [{"name": "ledger-primary", "scope": "vesk"}, {"name": "node-uplink"}],
  "seats": [{"name": "ledger-primary", "scope": "vesk", "accepts": ["post"], "emits": ["posted"], "serves": ["balance"], "retain-seconds": 60}],
  "uses": ["vesk-broker"], "tools": ["ledger.balance"], "capabilities": ["container-runtime"],
  "resources": [
    {"id": "data", "type": "directory", "mode": "0750"},
    {"id": "app", "type": "container", "artifact": "image", "ports": ["8080", " 127.0.0.1 : 9191 : 9090 ", 7070, "x:y"], "volumes": ["${dir:data}:/data"]},
    {"id": "web", "type": "container", "ports": ["6060:6000"]},
    {"id": "report", "type": "file", "path": "/etc/ledger/report", "artifact": "report"}],
  "accesses": [{"path": "/srv/shared", "mode": "read-write"}, {"path": "/srv/reports"}],
  "contributes": {"postgres-database": {"main": {"size": 1}}, "metrics": {"port": 9090}},
  "receives": {"ledger-events": "${dir:data}/in"},
  "serves": {"ledger-api": {"path": "/api", "tls": false}},
  "build": {"artifacts": [{"name": "image", "kind": "image", "from": "Containerfile", "target": "run", "context": {"repository": "ledger", "ref": "main"}},
                          {"name": "report", "kind": "bundle", "language": "go", "entrypoints": ["cmd/report"]}],
            "on": [{"arg": "BASE", "module": "base", "artifact": "debian", "image": "base:12"}]},
  "binds": {"postgres-database": "${dir:data}/db.json"},
  "secrets": {"postgres-database": {"main": "${dir:data}/main"}, "metrics": "/etc/ledger/metrics"},
  "own-secrets": {"signing": "/etc/ledger/signing"},
  "secrets-owner": "ledger", "keeps": "/var/backups/ledger",
  "listens": [{"port": 8080, "from": "vesk", "why": "api"}, {"port": 53, "protocol": "udp", "from": "anywhere", "fixed": true}],
  "filtering": {"into": "/etc/ledger/rules.nft"},
  "jails": [{"name": "auth", "failregex": "^fail <HOST>$", "jail": "maxretry = 5"}],
  "jailing": {"into": "/etc/fail2ban/jail.d/ledger.conf", "filter-into": "/etc/fail2ban/filter.d"},
  "guards": [8080],
  "facts": {"peers": {"path": "/etc/ledger/peers", "template": "{{.Node}}", "shared": true, "home": true}},
  "certificate": {"into": "/etc/ledger/tls", "authority": "/etc/ledger/ca.pem"},
  "grants": {"ledger-api": "/var/lib/ledger/grants"},
  "bus-users": "/etc/ledger/users"
})";

// Reading, writing and reading again must give an equal manifest, and writing that one must give
// the same text, so the written form is stable.
TEST(ManifestWriteTest, WritingAndReadingAgainKeepsEverything) {
  Manifest m = mustParse(fullManifest);
  std::string written = ManifestJSON(m);
  Manifest again = mustParse(written);
  EXPECT_EQ(again, m);
  EXPECT_EQ(ManifestJSON(again), written);

  // Every key of the document is written back, and nothing else.
  json in = json::parse(fullManifest), out = json::parse(written);
  // Comparing with the source document catches a key that is accepted but not stored. The
  // comparison of manifests above would miss it, because the key would be absent from both. Order
  // of keys does not matter in this comparison.
  EXPECT_EQ(out, in);
  // Offers keep their shape: bare names stay bare, scoped ones stay objects with both keys.
  EXPECT_EQ(out["provides"].dump(),
            R"(["ledger-api",{"name":"ledger-events","scope":"vesk"},{"name":"ledger-ui","scope":"node"}])");
  // Both shapes of secrets and contributions come back as one object.
  EXPECT_EQ(out["secrets"].dump(),
            R"({"metrics":"/etc/ledger/metrics","postgres-database":{"main":"${dir:data}/main"}})");
  // The two entries were stored apart: 9090 is no object, so "metrics" is a single set, while
  // "main" holds an object and makes "postgres-database" a set per local name. The writer has to
  // merge both under one sorted key.
  EXPECT_EQ(out["contributes"].dump(), R"({"metrics":{"port":9090},"postgres-database":{"main":{"size":1}}})");
}

// Separates empty from present. An empty version is dropped, but an empty set under "db" and a
// Filtering without fields are written as {}, because their presence says something that a reader
// would otherwise lose.
TEST(ManifestWriteTest, KeysAreSortedAndEmptyFieldsLeftOut) {
  Manifest m;
  m.Module = "shop";
  m.Requires = {"db"};
  m.Version = "";
  m.Contributes["db"] = {};
  m.SecretsMany["db"] = {};
  m.Filtering = catalogue::Filtering{};
  EXPECT_EQ(ManifestJSON(m),
            R"({"contributes":{"db":{}},"filtering":{},"module":"shop","requires":["db"],"secrets":{"db":{}}})");
  // The module name is the exception: it is written even when empty, so the smallest document is
  // not {}.
  EXPECT_EQ(ManifestJSON(Manifest{}), R"({"module":""})");
  // The second argument asks for the readable form, indented by two spaces and ended by a newline.
  // The compact form has no newline at the end.
  EXPECT_EQ(ManifestJSON(named("shop", "1"), true), "{\n  \"module\": \"shop\",\n  \"version\": \"1\"\n}\n");
  // The empty shapes read back as they were written.
  auto again = DecodeManifest(ManifestJSON(m));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, m);
}

TEST(ManifestQuestionsTest, OffersWantsAndClaims) {
  Manifest m = mustParse(fullManifest);
  // A module offers its own name first, then what it provides in the order of the document.
  EXPECT_EQ(m.Offers(), (std::vector<std::string>{"ledger", "ledger-api", "ledger-events", "ledger-ui"}));
  // The module's own name and offers without a scope count as "node", which is why "ledger" and
  // "ledger-api" appear here and not under "vesk".
  EXPECT_EQ(m.OffersAt("node"), (std::vector<std::string>{"ledger", "ledger-api", "ledger-ui"}));
  EXPECT_EQ(m.OffersAt("vesk"), (std::vector<std::string>{"ledger-events"}));
  // "metrics" is not listed under requires; it is wanted because the manifest contributes to it
  // and names a secret for it. "postgres-database" is named in several places and still appears
  // once.
  EXPECT_EQ(m.Wants(), (std::vector<std::string>{"metrics", "postgres-database"}));
  EXPECT_TRUE(m.ClaimsSeat("node-uplink"));
  // Seat names are compared whole, so the beginning of "node-uplink" does not match.
  EXPECT_FALSE(m.ClaimsSeat("node"));
  // The verbs are joined in the order accepts, emits, serves, without sorting.
  EXPECT_EQ(m.DefinesSeats[0].Verbs(), (std::vector<std::string>{"post", "posted", "balance"}));
  EXPECT_EQ(m.DefinesSeats[0].At(), "vesk");
  // At() fills in a default for what was left blank, and the default depends on the type: "vesk"
  // for a seat, "node" for a claim or an offer, "read" for an access and "tcp" for a listener.
  EXPECT_EQ(SeatDeclaration{}.At(), "vesk");
  EXPECT_EQ(m.Claims[1].At(), "node");
  EXPECT_EQ(m.Accesses[1].At(), "read");
  EXPECT_EQ(m.Listens[0].At(), "tcp");
  EXPECT_EQ(m.Provides[0].At(), "node");
}

TEST(ManifestQuestionsTest, MachineSideOfAPublishedPort) {
  Manifest m = mustParse(fullManifest);
  struct Case {
    int64_t port, machine;
    bool assigned;
  };
  for (auto c : std::vector<Case>{
           {8080, 8080, true},   // published, the vesk assigns the machine side
           {7070, 7070, true},   // a number rather than a text
           {9090, 9191, false},  // fixed by the manifest, found by the container side
           {9191, 9191, false},  // and by the machine side
           {6000, 6060, false},  // in a later container
           {5000, 5000, false},  // published by nobody
       }) {
    EXPECT_EQ(m.MachineSide(c.port), std::make_pair(c.machine, c.assigned)) << c.port;
  }
}

TEST(ManifestResolveTest, ArtifactReferencesBecomeWhatWasBuilt) {
  Manifest m = mustParse(fullManifest);
  // Each built entry gives the artifact's name, its kind, where the result is and its digest. The
  // name links it to a resource's "artifact", and the kind decides which keys replace that
  // reference: "image" for an image, "source" and "digest" for a bundle.
  auto r = m.Resolve(
      {{"image", "image", "registry/ledger:2", "sha256:aa"}, {"report", "bundle", "store/report.tgz", "sha256:bb"}});
  ASSERT_TRUE(r) << r.error().text();
  // With the references replaced the build section has no further use, and the resolved manifest
  // drops it.
  EXPECT_FALSE(r->Build);
  EXPECT_EQ(r->Resources[0], m.Resources[0]);
  // value() returns the given default when the key is absent, so a missing key shows up as a
  // failed comparison rather than an exception.
  EXPECT_EQ(r->Resources[1]->value("image", ""), "registry/ledger:2");
  EXPECT_FALSE(r->Resources[1]->contains("artifact"));
  EXPECT_EQ(r->Resources[2], m.Resources[2]);
  EXPECT_EQ(r->Resources[3]->value("source", ""), "store/report.tgz");
  EXPECT_EQ(r->Resources[3]->value("digest", ""), "sha256:bb");
  EXPECT_FALSE(r->Resources[3]->contains("artifact"));
  // The manifest resolved from is left as it was.
  EXPECT_TRUE(m.Build);
  EXPECT_EQ(m.Resources[1]->value("artifact", ""), "image");
}

TEST(ManifestResolveTest, WhatABuildLeftOutOrCannotRunIsRefused) {
  Manifest m = mustParse(fullManifest);
  const std::string tail =
      " — the build did not do what the manifest asked, which is a different fault from a resource asking for the "
      "wrong thing";
  struct Case {
    std::vector<Built> built;
    std::string want;
  };
  // Completeness is checked before kinds: the first two cases lack declared artifacts and are
  // refused for that, with the wording following the number missing. The last two supply both
  // names and so get as far as the kind. There "package" is a known kind that no resource can run,
  // whereas "wheel" is not a kind at all.
  std::vector<Case> cases{
      {{}, "ledger says it builds image and report and the build did not produce them" + tail},
      {{{"report", "bundle", "r", "d"}}, "ledger says it builds image and the build did not produce it" + tail},
      {{{"image", "package", "p", ""}, {"report", "bundle", "r", "d"}},
       R"(ledger: app uses "image", which is a package — a build input, not a resource a machine runs)"},
      {{{"image", "wheel", "p", ""}, {"report", "bundle", "r", "d"}},
       R"(ledger: "image" is a "wheel", and an artifact is "image", "archive", "upstream" or "bundle")"},
  };
  for (const auto& c : cases) {
    auto r = m.Resolve(c.built);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }

  Manifest plain = mustParse(R"({"module":"shop","resources":[{"id":"app","type":"container","artifact":"app"}]})");
  // With no build section and nothing built there is nothing to resolve, so the manifest is
  // returned as it is, with its "artifact" reference still in place.
  auto unchanged = plain.Resolve({});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, plain);
  // As soon as something was built, references are looked up, and one that matches no built name
  // is refused.
  auto unbuilt = plain.Resolve({{"other", "image", "x", ""}});
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().text(), R"(shop: app uses the artifact "app", and this module builds no such thing)");
}

TEST(ProvidedManifestsTest, TheControlPlanesOwnModules) {
  const auto& provided = providedManifests();
  // ASSERT, because both entries are read by index below.
  ASSERT_EQ(provided.size(), 2u);
  const Manifest& wg = provided[0];
  EXPECT_EQ(wg.Module, "vesk-wireguard");
  EXPECT_EQ(wg.Version, "1");
  EXPECT_EQ(wg.Computed, "vesk-wireguard");
  EXPECT_EQ(wg.Provides, (std::vector<Offer>{{"private-network", ""}, {"vesk-addressing", ""}}));
  EXPECT_EQ(wg.Claims, (std::vector<Claim>{{"the-private-network", "node"}}));
  ASSERT_EQ(wg.Facts.size(), 1u);
  const RosterFile& names = wg.Facts.at("node-names");
  EXPECT_EQ(names.Path, "/etc/hosts");
  EXPECT_TRUE(names.Shared);
  // The text is compared exactly, tabs and line ends included, since it makes up lines of the
  // hosts file. Inside the range the dot is the current name, so the machine's own name has to be
  // reached through $ to mark its line.
  EXPECT_EQ(names.Template,
            "# The vesk's names. This region is replaced whenever a machine joins or leaves.\n"
            "{{range .Names}}{{.Address}}\t{{.FQDN}}\t{{.Name}}{{if eq .Name $.Node}}\t# this machine{{end}}\n{{end}}");
  // The second module requires "private-network", which the first one provides.
  EXPECT_EQ(ManifestJSON(provided[1]), R"({"module":"networking","requires":["private-network"],"version":"1"})");
  // Comparing addresses shows that each call returns the same list, so references into it, such as
  // wg, are not tied to a single call.
  EXPECT_EQ(&providedManifests(), &provided);
}

TEST(CronTest, FiveFieldsWithinTheirRanges) {
  struct Case {
    const char* schedule;
    const char* problem;  // nullptr: accepted
  };
  // Sunday may be 0 or 7, so day-of-week runs from 0 to 7. Any blanks separate fields, and those
  // at either end are ignored. A reversed range such as "5-2" is reported as outside the limits,
  // and "-1" is read as a range with no first number, not as a negative one. The twenty-digit
  // value is too large for a 64-bit integer and must still be reported as out of range. A name
  // such as "@daily" is merely one field.
  for (auto c : std::vector<Case>{
           {"0 0 * * 7", nullptr},
           {"0 0 * * 0", nullptr},
           {"*/15 0-23/2 1-31 1,6,12 1-5", nullptr},
           {"  59\t23 31 12 7  ", nullptr},
           {"*/0 * * * *", R"(minute field: step in "*/0" is not a positive number)"},
           {"1-5/x * * * *", R"(minute field: step in "1-5/x" is not a positive number)"},
           {"0 0 * * 5-2", R"(day-of-week field: range "5-2" is outside the allowed 0-7)"},
           {"0 0 * * 0-8", R"(day-of-week field: range "0-8" is outside the allowed 0-7)"},
           {"0 0 0-3 * *", R"(day-of-month field: range "0-3" is outside the allowed 1-31)"},
           {"0 0 * * 1-x", R"(day-of-week field: range "1-x" is not two numbers)"},
           {"0 0 * * -1", R"(day-of-week field: range "-1" is not two numbers)"},
           {"0 24 * * *", R"(hour field: "24" is outside the allowed range 0-23)"},
           {"0 0 * 13/2 *", R"(month field: "13/2" is outside the allowed range 1-12)"},
           {"0 0 0 * *", R"(day-of-month field: "0" is outside the allowed range 1-31)"},
           {"0 0 * * 99999999999999999999",
            R"(day-of-week field: "99999999999999999999" is outside the allowed range 0-7)"},
           {"a * * * *", R"(minute field: "a" is not a number)"},
           {"1,,2 * * * *", R"(minute field: "1,,2" has an empty element between commas)"},
           {"* * * *",
            "a schedule is a five-field cron expression (minute hour day-of-month month day-of-week), and this has 4 "
            "field(s)"},
           {"@daily",
            "a schedule is a five-field cron expression (minute hour day-of-month month day-of-week), and this has 1 "
            "field(s)"},
           {"",
            "a schedule is a five-field cron expression (minute hour day-of-month month day-of-week), and this has 0 "
            "field(s)"},
       }) {
    auto got = CheckCron(c.schedule);
    if (c.problem == nullptr) {
      EXPECT_TRUE(got) << c.schedule << ": " << got.error().text();
    } else {
      // Stops at the first schedule wrongly accepted, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(got) << c.schedule;
      EXPECT_EQ(got.error().text(), c.problem) << c.schedule;
    }
  }
}

}  // namespace
}  // namespace vesk::catalogue
