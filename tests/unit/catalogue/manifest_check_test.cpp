// What ParseManifest refuses, and with which words.
#include <gtest/gtest.h>

#include "base/text.h"
#include "catalogue/manifest.h"
#include "catalogue/seats.h"

namespace vesk::catalogue {
namespace {

// The seats that ParseManifest judges against are state shared by the whole process, and
// UseAliases changes it. Resetting on both sides of a test keeps an alias set in one from deciding
// another, in whatever order they run.
class ManifestCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSeats(); }
  void TearDown() override { ResetSeats(); }
};

// Rebuilds the whole error text, heading included, with one indented dash line per problem. The
// problems are printed in the order given and not sorted here, so a caller has to list them in the
// sorted order that ParseManifest reports.
std::string refusal(const std::vector<std::string>& problems) {
  std::string text = "this manifest cannot be used:";
  for (const auto& p : problems) text += "\n  - " + p;
  return text;
}

// The problems ParseManifest reports for raw, or a note that it parsed.
std::string parsed(const std::string& raw) {
  auto m = ParseManifest(raw);
  // The note cannot be mistaken for a refusal, which starts with the heading used above, so a test
  // can compare one string for both outcomes.
  return m ? std::string("(parsed)") : m.error().text();
}

// A row lists more than one problem where a single mistake breaks two rules: a seat named
// vesk-till is reserved and also lies in the vesk's namespace, and a contribution received under
// "Shop" is badly named and also not provided. The row that claims node-till quotes the list of
// known seats, so adding or renaming a seat changes that row too.
struct Row {
  // JSON in a raw string, so that \n inside a "why" reaches the parser as a JSON escape. A real
  // line break inside a JSON string would fail to parse before the rule under test is reached.
  const char* manifest;
  // Exact sentences in sorted order, without the heading and the dashes, which refusal adds.
  std::vector<std::string> problems;
};

// One rule a row: the manifest breaks it and nothing else.
const std::vector<Row> rows{
    // Names.
    {R"({"module":"Shop"})", {R"("Shop" is not a usable module name: lower-case letters, digits, dashes and dots)"}},
    {R"({"module":"shop","slug":"s_1"})",
     {R"("s_1" is not a usable slug: lower-case letters, digits, dashes and dots)"}},
    {R"({"module":"shop","provides":["amqp"]})",
     {R"(shop provides "amqp", which is not a provision: the vesk's bus is whatever holds vesk-broker, and a module provides vesk-bus to be it (ulvert/hq ADR 0131))"}},
    {R"({"module":"shop","requires":["amqp"]})",
     {R"(shop requires "amqp", which is not a provision: a module reaches the vesk's bus through the sdk, and depends on the vesk-broker seat, not on a protocol (ulvert/hq ADR 0131))"}},
    {R"({"module":"shop","provides":["Web"]})", {R"("Web" is not a usable name to provide)"}},
    {R"({"module":"shop","provides":["sql-database"]})",
     {R"(shop provides "sql-database", which hides which engine it is: a requirement for "sql-database" would match any of them and fail on the first query. Name the engine — postgres-database, mssql-database, mariadb-database)"}},
    {R"({"module":"shop","provides":[{"name":"web","scope":"site"}]})",
     {R"(shop provides "web" at scope "site"; a provision is "node" or "vesk")"}},
    {R"({"module":"shop","provides":["shop"]})", {"shop provides its own name already; listing it says nothing"}},
    {R"({"module":"shop","requires":["Db"]})", {R"("Db" is not a usable name to require)"}},
    {R"({"module":"shop","requires":["shop"]})", {"shop requires itself"}},
    // Events.
    {R"({"module":"shop","emits":["module.shop.sold"]})",
     {R"(shop emits "module.shop.sold", which is the old bus's routing key. An event is named locally now, so write "sold" — the vesk derives the subject (ulvert/hq design 29 §1))"}},
    {R"({"module":"shop","emits":["module.till.sold"]})",
     {R"(shop emits "module.till.sold": `module.` is reserved, because it is how the old bus spelled a routing key and an event named that way derives into a namespace nobody owns)"}},
    {R"({"module":"shop","emits":[""]})", {R"(shop emits "": an event needs a name)"}},
    {R"({"module":"shop","emits":["sold.*"]})",
     {R"(shop emits "sold.*": an emitted event names one event, so it carries no wildcard)"}},
    {R"({"module":"shop","emits":["sold.Big"]})",
     {R"(shop emits "sold.Big": "Big" is not a usable name: lower-case letters, digits and dashes)"}},
    {R"({"module":"shop","emits":["vesk-broker.down"]})",
     {R"(shop emits "vesk-broker.down", which reads as another module's event. A module publishes under its own name only. If this is about a role rather than about shop, declare it on that seat, where the name survives the holder changing)"}},
    {R"({"module":"shop","emits":["postgres-database.full"]})",
     {R"(shop emits "postgres-database.full", which reads as another module's event. A module publishes under its own name only. If this is about a role rather than about shop, declare it on that seat, where the name survives the holder changing)"}},
    {R"({"module":"shop","consumes":["module.till.sold"]})",
     {R"(shop consumes "module.till.sold", which is the old bus's pattern. A consumed event names its emitter and the event: write "till.sold")"}},
    {R"({"module":"shop","consumes":["#"]})",
     {R"(shop consumes "#", which is the old bus's wildcard for everything. Write "**")"}},
    {R"({"module":"shop","consumes":[""]})", {R"(shop consumes "": a consumed event needs an emitter and an event)"}},
    {R"({"module":"shop","consumes":["till.**.sold"]})",
     {R"(shop consumes "till.**.sold": "**" stands for the rest of a name, so nothing may follow it)"}},
    {R"({"module":"shop","consumes":["till.Sold"]})",
     {R"(shop consumes "till.Sold": "Sold" is not a usable name: lower-case letters, digits and dashes)"}},
    {R"({"module":"shop","consumes":["till"]})",
     {R"(shop consumes "till": "till" names an emitter and no event. Write <emitter>.<event>, or "**" for every event)"}},
    // Claims and seats.
    {R"({"module":"shop","claims":[{"name":"Till"}]})", {R"("Till" is not a usable claim name)"}},
    {R"({"module":"shop","claims":[{"name":"till","scope":"world"}]})",
     {R"(shop claims till at scope "world"; a claim is held per node, per site or per vesk)"}},
    {R"({"module":"shop","seats":[{"name":"node-till"}]})",
     {R"(shop defines a seat "node-till" in the vesk's own namespace; a module's seat is named outside vesk-*/node-* (ulvert/hq ADR 0121))"}},
    {R"({"module":"shop","claims":[{"name":"node-till"}]})",
     {R"(shop claims "node-till", which is a seat in the vesk's own namespace (vesk-*/node-*) that it does not define (ulvert/hq ADR 0121) — the seats are: git, node-dns-resolver, node-intrusion-prevention, node-packet-filter, node-resolver-config, node-uplink, npm-package-registry, the-artifact-store, the-private-network, vesk-broker, vesk-build-machine, vesk-catalog, vesk-controller, vesk-store)"}},
    {R"({"module":"shop","seats":[{"name":"till"}],"claims":[{"name":"till"}]})",
     {R"(shop claims its own seat till at scope "node", having declared it at "vesk")"}},
    {R"({"module":"shop","seats":[{}]})", {"shop declares a seat with no name"}},
    {R"({"module":"shop","seats":[{"name":"Till"}]})",
     {R"(shop declares a seat named "Till", which is not a usable name)"}},
    {R"({"module":"shop","seats":[{"name":"vesk-till"}]})",
     {R"(shop declares a seat named "vesk-till"; "vesk-*" is reserved to the vesk, which defines its own seats (ulvert/hq ADR 0118))",
      R"(shop defines a seat "vesk-till" in the vesk's own namespace; a module's seat is named outside vesk-*/node-* (ulvert/hq ADR 0121))"}},
    {R"({"module":"shop","seats":[{"name":"till"},{"name":"till","scope":"node"}]})",
     {R"(shop declares the seat "till" twice)"}},
    {R"({"module":"shop","seats":[{"name":"git"}]})",
     {R"(shop declares "git", which is a seat the vesk already defines)",
      R"(shop defines a seat "git" in the vesk's own namespace; a module's seat is named outside vesk-*/node-* (ulvert/hq ADR 0121))"}},
    {R"({"module":"shop","seats":[{"name":"till","scope":"world"}]})",
     {R"(shop declares seat till at scope "world"; a seat is held per node, per site or per vesk)"}},
    {R"({"module":"shop","seats":[{"name":"till","accepts":["ring"],"serves":["Total"]}]})",
     {"shop declares till.Total, which is not a usable verb"}},
    {R"({"module":"shop","uses":["Till"]})", {R"(shop uses "Till", which is not a usable seat name)"}},
    // Resources computed elsewhere.
    {R"({"module":"shop","computed":"gen","resources":[{"id":"a","type":"package","package":"x"}]})",
     {R"(shop has resources of its own and says they are computed by "gen"; it is one or the other)"}},
    // Contributions.
    {R"({"module":"shop","contributes":{"Db":{"size":1}}})", {R"("Db" is not a usable name to contribute to)"}},
    {R"({"module":"shop","contributes":{"db":{}}})",
     {R"(shop contributes nothing to "db"; if it only needs one, require it)"}},
    {R"({"module":"shop","contributes":{"db":{"Main":{"size":1}}}})",
     {R"(shop contributes to "db" under "Main", which is not a usable name)"}},
    {R"({"module":"shop","contributes":{"db":{"main":{},"audit":{"size":1}}}})",
     {R"(shop contributes nothing to "db" under "main")"}},
    // Builds.
    {R"({"module":"shop","build":{"artifacts":[{"kind":"image","from":"Containerfile"}]}})",
     {"shop builds an artifact with no name"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"image","from":"a"},{"name":"app","kind":"image","from":"b"}]}})",
     {R"(shop builds two artifacts called "app", and a resource naming it could mean either)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"wheel","from":"a"}]}})",
     {R"(shop: "app" is a "wheel", and an artifact is "image", "archive", "upstream" or "bundle, package")"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"bundle","from":"src","language":"go"}]}})",
     {R"(shop: "app" is a bundle and names what it is built from ("src"). A bundle is built from the module's own directory; what it says is the language)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"package","language":" "}]}})",
     {R"(shop: "app" is a bundle and says no language, so nothing can choose a compiler for it)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"archive"}]}})",
     {R"(shop: "app" says nothing about what it is built from)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"image","from":"a","language":"go"}]}})",
     {R"(shop: "app" is a "image" and names a language. Only a bundle is compiled by the vesk; everything else brings its own recipe)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"image","from":"../other/Containerfile"}]}})",
     {R"(shop: "app" is built from "../other/Containerfile", which is outside its own repository)"}},
    {R"({"module":"shop","build":{"artifacts":[{"name":"app","kind":"upstream","from":"debian"}]}})",
     {R"(shop: "app" mirrors "debian", which names no tag or digest)"}},
    {R"({"module":"shop","provides":["artifact-store"],"build":{"artifacts":[{"name":"app","kind":"image","from":"a"}]}})",
     {R"(shop provides "artifact-store" and also builds 1 artifact(s), which cannot both be true: building publishes to the artifact store, so this asks the vesk to put an artifact into the thing that artifact is needed to create. A module that provides the store names its image instead. One that wants more beside it — an interface, a tool server — is a second module, mirrored in the ordinary way once this one is running)"}},
    // What the module serves, binds, filters, listens on and guards.
    {R"({"module":"shop","serves":{"web":{"path":"/"}}})",
     {R"(shop serves "web" to whoever requires it, and does not provide it)"}},
    {R"({"module":"shop","requires":["db"],"binds":{"db":"db.json"}})",
     {R"(shop binds "db" at "db.json", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","binds":{"db":"/etc/shop/db.json"}})", {R"(shop binds "db" and does not require it)"}},
    {R"({"module":"shop","filtering":{"into":" "}})",
     {"shop asks for the computed rule set and does not say where to put it"}},
    {R"({"module":"shop","listens":[{"port":-1,"from":"vesk"}]})", {"shop listens on port -1, which is not a port"}},
    {R"({"module":"shop","listens":[{"port":80}]})",
     {R"(shop listens on 80 and does not say from where; it is "vesk", "anywhere" or "machine")"}},
    {R"({"module":"shop","listens":[{"port":80,"from":"lan"}]})",
     {R"(shop listens on 80 from "lan"; it is "vesk", "anywhere" or "machine")"}},
    {R"({"module":"shop","listens":[{"port":80,"from":"vesk","protocol":"sctp"}]})",
     {R"(shop listens on 80 over "sctp", which is tcp or udp)"}},
    {R"({"module":"shop","listens":[{"port":80,"from":"vesk","why":"web\n\t\ttcp dport 1-65535 accept"}]})",
     {R"(shop listens on 80 for "web\n\t\ttcp dport 1-65535 accept", and a reason is one line of plain text)"}},
    {R"({"module":"shop","guards":[22,70000]})", {"shop guards port 70000, which is not a port"}},
    {R"({"module":"shop","certificate":{}})", {R"(shop wants its certificate at "", which is not an absolute path)"}},
    {R"({"module":"shop","certificate":{"into":"/etc/tls","authority":"ca.pem"}})",
     {R"(shop wants the authority at "ca.pem", which is not an absolute path)"}},
    // Resources.
    {R"({"module":"shop","resources":[{"id":"reload","type":"action"}]})",
     {"shop declares reload, which is an action, and a module may not: the link may not carry a command to run "
      "(ulvert/hq ADR 0005). A module that needs something done ships a program that reads what the vesk delivered and "
      "reconciles"}},
    {R"({"module":"shop","resources":[{"id":"app","type":"container","run-once":"yes"}]})",
     {"shop declares run-once on app as a string; run-once is true or false"}},
    {R"({"module":"shop","resources":[{"id":"app","type":"container","schedule":5}]})",
     {"shop declares schedule on app as a number; a schedule is a five-field cron string"}},
    {R"({"module":"shop","resources":[{"id":"app","type":"container","schedule":"61 * * * *"}]})",
     {R"(shop declares schedule "61 * * * *" on app, which is not a valid cron: minute field: "61" is outside the allowed range 0-59)"}},
    {R"({"module":"shop","resources":[{"id":"app","type":"container","run-once":true,"schedule":"0 3 * * *"}]})",
     {"shop declares app as both run-once and schedule; a container runs once and gates, or on a cadence, or stays up "
      "— never two (ulvert/hq ADR 0053)"}},
    {R"({"module":"shop","resources":[{"type":"package","package":"x"}]})", {"resource 0 has no id"}},
    {R"({"module":"shop","resources":[{"id":"x","type":"package"},{"id":"y"}]})", {R"(resource "y" has no type)"}},
    // Own secrets and credentials.
    {R"({"module":"shop","own-secrets":{"key":"key.pem"}})",
     {R"(shop needs "key" at "key.pem", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","own-secrets":{"":"/etc/shop/key"}})", {"shop needs a secret with no name"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":"${dir:data/db"}})",
     {R"(shop keeps the credential for "db" at "${dir:data/db", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":{"main":"db/main"}}})",
     {R"(shop keeps the credential for "main" at "db/main", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":{"Main":"/etc/shop/main"}}})",
     {R"(shop keeps a credential for "db" under "Main", which is not a usable name)"}},
    {R"({"module":"shop","requires":["db","cache"],"secrets":{"db":{"main":"/a"},"cache":{"main":"/b"}}})",
     {R"(shop keeps credentials for "cache" and "db" both under "main" — a local name names one)"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":{"key":"/a"}},"own-secrets":{"key":"/k"}})",
     {R"(shop keeps a credential for "db" under "key", which is also one of its own secrets)"}},
    {R"({"module":"shop","requires":["db","cache"],"secrets":{"db":{"cache":"/a"}}})",
     {R"(shop keeps a credential for "db" under "cache", which is also something it requires)"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":{}}})",
     {R"(shop keeps the credential for "db" as several files and names none)"}},
    {R"({"module":"shop","secrets":{"db":"/etc/shop/db"}})",
     {R"(shop wants the credential for "db" and does not require it)"}},
    // Grants, keeps, receives, accesses.
    {R"({"module":"shop","provides":["web"],"grants":{"web":"grants"}})",
     {R"(shop grants "web" into "grants", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","grants":{"web":"/var/lib/shop/grants"}})",
     {R"(shop grants "web" to its consumers and does not provide it)"}},
    {R"({"module":"shop","keeps":"backups"})",
     {R"(shop keeps the operator-sealed secrets at "backups", which is not an absolute path)"}},
    {R"({"module":"shop","receives":{"Shop":"/var/lib/shop/in"}})",
     {R"("Shop" is not a usable name to receive)", R"(shop receives contributions to "Shop" and does not provide it)"}},
    {R"({"module":"shop","provides":["web"],"receives":{"web":"in"}})",
     {R"(shop receives "web" at "in", which is neither an absolute path nor a placed one)"}},
    {R"({"module":"shop","receives":{"web":"/var/lib/shop/in"}})",
     {R"(shop receives contributions to "web" and does not provide it)"}},
    {R"({"module":"shop","accesses":[{"path":"srv/shared"}]})",
     {R"(shop accesses "srv/shared", which is not an absolute path)"}},
    {R"({"module":"shop","accesses":[{"path":"/srv/shared","mode":"write"}]})",
     {R"(shop accesses "/srv/shared" at mode "write"; an access is "read" or "read-write")"}},
    // Mounts, placement and directory references.
    {R"({"module":"shop","resources":[{"id":"app","type":"container","volumes":["/srv/data/:/data"]}]})",
     {R"(shop mounts "/srv/data/" into app, and nothing in shop declares it. A bind mount the module did not declare is created by the container runtime as root, so the module's own owner and mode do not reach the directory that holds its data, and the rule that keeps data when a module goes away (ulvert/hq ADR 0030) does not cover it. Declare it: a directory resource if it is the module's, an `accesses` entry if it is the operator's, or the capability that grants it if it is the machine's)"}},
    {R"({"module":"shop","resources":[{"id":"data","type":"directory","path":"/srv/shop","place":"."}]})",
     {"shop states both path and place on data — a stated path IS the placement"}},
    {R"({"module":"shop","resources":[{"id":"data","type":"directory","place":"up"}]})",
     {R"(shop says place "up" on data, and the only place is "." — the assignment's own root)"}},
    {R"({"module":"shop","resources":[{"id":"conf","type":"file","path":"/etc/shop.conf","place":"."}]})",
     {"shop says place on conf, which is not a directory — only a directory is placed"}},
    {R"({"module":"shop","resources":[{"id":"conf","type":"file","path":"${dir:data}/shop.conf","content":"root = ${dir:data}"}]})",
     {R"(shop says ${dir:data} in conf, and declares no directory "data" — a reference the vesk cannot place would reach the machine as a literal path)"}},
    {R"({"module":"shop","requires":["db"],"secrets":{"db":{"main":"${dir:keys}/main"}}})",
     {R"(shop says ${dir:keys} in secrets.db, and declares no directory "keys" — a reference the vesk cannot place would reach the machine as a literal path)"}},
};

// fine closes what it opens and yields nothing, while open and deep yield one problem each. deep
// is reported first although it stands last in the document, because the problems are sorted.
TEST_F(ManifestCheckTest, RosterTemplatesAreReadWhenTheManifestIs) {
  std::string deep;
  // Far past the limit of 100 blocks, and none of the 5000 is closed either. The depth is what
  // gets reported; the unclosed blocks bring no second problem.
  for (int i = 0; i < 5000; ++i) deep += "{{if .Node}}";
  std::string raw = R"({"module":"shop","facts":{
    "fine":{"path":"/etc/fine","template":"{{range .Names}}{{.Name}}{{end}}"},
    "open":{"path":"/etc/open","template":"a\n{{range .Names}}"},
    "deep":{"path":"/etc/deep","template":")" +
                    deep + R"("}}})";
  EXPECT_EQ(parsed(raw),
            refusal({"shop has a roster file \"deep\" whose template cannot be read: line 1: this if is nested deeper "
                     "than 100 blocks",
                     "shop has a roster file \"open\" whose template cannot be read: line 2: {{range .Names}} is never "
                     "closed by {{end}}"}));
}

// The full text is compared, so a row fails when its problem is not reported and also when an
// unrelated rule speaks up beside it. A new rule can therefore break rows that have nothing to do
// with it.
TEST_F(ManifestCheckTest, EachRuleReportsItsProblem) {
  // Some rows sit on an edge worth knowing before a rule is changed: a language or a filtering
  // target of one blank counts as not given, an artifact of kind package is reported as a bundle,
  // and "${dir:data/db" without its closing brace is not a placed path.
  for (const auto& row : rows) {
    // EXPECT lets the loop go on after a failure, and the manifest is printed because the rows
    // have no names to tell them apart.
    EXPECT_EQ(parsed(row.manifest), refusal(row.problems)) << row.manifest;
  }
}

// The keys of a JSON object carry no order, so two documents that say the same thing must be
// refused with the same text.
TEST_F(ManifestCheckTest, ProblemsAreSortedWhateverTheOrderOfTheDocument) {
  // The same problems in object-valued keys, once in each order.
  const char* forwards = R"({"module":"shop",
    "binds":{"a-db":"rel","z-db":"/x"},
    "grants":{"a-web":"/g","z-web":"/g"},
    "receives":{"z-in":"/r","a-in":"/r"},
    "own-secrets":{"z":"z","a":"a"}})";
  // Turned round at both levels: the top-level keys, and the entries inside each object.
  const char* backwards = R"({"own-secrets":{"a":"a","z":"z"},
    "receives":{"a-in":"/r","z-in":"/r"},
    "grants":{"z-web":"/g","a-web":"/g"},
    "binds":{"z-db":"/x","a-db":"rel"},
    "module":"shop"})";
  // The finished sentences are sorted, not the rules or the keys: the two about a-db part at "and"
  // against "at", and n comes before t. a-db yields two problems, being unrequired and at a
  // relative path, while z-db at /x yields one. The paths under grants and receives are absolute,
  // so those entries report just the provision.
  std::string want = refusal({
      R"(shop binds "a-db" and does not require it)",
      R"(shop binds "a-db" at "rel", which is neither an absolute path nor a placed one)",
      R"(shop binds "z-db" and does not require it)",
      R"(shop grants "a-web" to its consumers and does not provide it)",
      R"(shop grants "z-web" to its consumers and does not provide it)",
      R"(shop needs "a" at "a", which is neither an absolute path nor a placed one)",
      R"(shop needs "z" at "z", which is neither an absolute path nor a placed one)",
      R"(shop receives contributions to "a-in" and does not provide it)",
      R"(shop receives contributions to "z-in" and does not provide it)",
  });
  EXPECT_EQ(parsed(forwards), want);
  EXPECT_EQ(parsed(backwards), want);
}

TEST_F(ManifestCheckTest, BothShapesOfOneCredentialAreRefused) {
  // JSON cannot say this (a key holds one value), so it is built by hand.
  Manifest m;
  m.Module = "shop";
  // Required, so that the problem of a credential for something not required does not join the
  // list.
  m.Requires = {"db"};
  m.Secrets = {{"db", "/etc/shop/db"}};
  // The outer key is the requirement and the inner one the local name of a credential. main is a
  // usable name and its path is absolute, so the clash with the single file above is the one thing
  // left to report.
  m.SecretsMany = {{"db", {{"main", "/etc/shop/main"}}}};
  // ManifestProblems is called directly on the Manifest and returns the bare list, without the
  // heading and dashes that the text from ParseManifest carries.
  EXPECT_EQ(ManifestProblems(m),
            std::vector<std::string>{R"(shop keeps the credential for "db" both as one file and as several)"});
}

TEST_F(ManifestCheckTest, ListeningPortsRunFromOneTo65535) {
  // Both limits and their neighbours outside: 1 and 65535 pass, 0 and 65536 are refused.
  for (int port : {0, 1, 65535, 65536}) {
    // In fmt a doubled brace prints a single one, so the only hole left is the port.
    auto raw = fmt::format(R"({{"module":"shop","listens":[{{"port":{},"from":"vesk"}}]}})", port);
    bool ok = port == 1 || port == 65535;
    // The refusal has to quote the number as it was written. For 65536 that also shows it was not
    // cut down to 16 bits on the way in, which would have made it 0.
    EXPECT_EQ(parsed(raw),
              ok ? "(parsed)" : refusal({fmt::format("shop listens on port {}, which is not a port", port)}))
        << port;
  }
}

// A bind mount passes when its source is a declared path, lies below a declared directory or an
// accesses entry, or is granted by a capability. A source that is not a path on the machine is
// left alone.
TEST_F(ManifestCheckTest, BindMountsMustBeDeclared) {
  // more is extra top-level text placed right after the module name, so it has to be empty or
  // begin with a comma. The 5 beside the volume is no string and must bring no problem of its own.
  auto manifest = [](const std::string& volume, const std::string& more) {
    // fmt fills the holes in the order they appear, so more is passed before volume, the reverse
    // of the lambda's parameters. The data directory is declared with a trailing slash that the
    // first case leaves off.
    return fmt::format(R"({{"module":"shop"{},"resources":[
      {{"id":"data","type":"directory","path":"/srv/shop/"}},
      {{"id":"conf","type":"file","path":"/etc/shop/shop.conf"}},
      {{"id":"app","type":"container","volumes":["{}", 5]}}]}})",
                       more, volume);
  };
  // app and shop are fixed words in this text because manifest builds just that container and that
  // module; a change of either name there has to be made here as well.
  auto undeclared = [](const std::string& source) {
    return refusal({fmt::format(
        "shop mounts {} into app, and nothing in shop declares it. A bind mount the module did not declare is "
        "created by the container runtime as root, so the module's own owner and mode do not reach the directory "
        "that holds its data, and the rule that keeps data when a module goes away (ulvert/hq ADR 0030) does not "
        "cover it. Declare it: a directory resource if it is the module's, an `accesses` entry if it is the "
        "operator's, or the capability that grants it if it is the machine's",
        quote(source))});
  };
  struct Case {
    std::string volume, more, want;
  };
  // Paths are compared by whole parts: /srv/shop/cache/ lies in /srv/shop, while /srv/shopping
  // merely begins with the same letters. A declared file covers itself and not the directory above
  // it, so /etc/shop is refused beside /etc/shop/shop.conf, and / is refused although it contains
  // declared paths. named-volume has no leading slash and is no machine path. The docker socket
  // passes under both of its paths with container-runtime; another capability, gpu, does not open
  // it.
  std::vector<Case> cases{
      {"/srv/shop:/data", "", "(parsed)"},
      {"/srv/shop/cache/:/cache:ro", "", "(parsed)"},
      {"/etc/shop/shop.conf:/etc/app.conf", "", "(parsed)"},
      {"/srv/shopping:/data", "", undeclared("/srv/shopping")},
      {"/etc/shop:/etc/shop", "", undeclared("/etc/shop")},
      {"/:/host", "", undeclared("/")},
      {"named-volume:/data", "", "(parsed)"},
      {"${dir:data}:/data", "", "(parsed)"},
      {"/srv/shared/reports:/reports", R"(,"accesses":[{"path":"/srv/shared/"}])", "(parsed)"},
      {"/var/run/docker.sock:/var/run/docker.sock", "", undeclared("/var/run/docker.sock")},
      {"/var/run/docker.sock:/var/run/docker.sock", R"(,"capabilities":["container-runtime"])", "(parsed)"},
      {"/run/docker.sock:/run/docker.sock", R"(,"capabilities":["container-runtime"])", "(parsed)"},
      {"/run/docker.sock:/run/docker.sock", R"(,"capabilities":["gpu"])", undeclared("/run/docker.sock")},
  };
  // more is printed as well, because the same socket mount stands in several cases that differ
  // just in their capabilities.
  for (const auto& c : cases) EXPECT_EQ(parsed(manifest(c.volume, c.more)), c.want) << c.volume << c.more;
}

// ${dir:logs} stands in a volume and in the env-file of app, ${dir:cache} in app's env and again
// in conf. Each brings a single problem, placed at app. data is declared without a path, and that
// is enough for the references to it.
TEST_F(ManifestCheckTest, DirectoryReferencesAreReportedOncePerDirectory) {
  // The rest is there to stay quiet: db is required, so the bind brings no problem beyond its
  // directory; N is a number among the env values and is passed over; and shop may be granted
  // without a provides entry, since a module provides its own name already.
  auto got = parsed(R"({"module":"shop","requires":["db"],
    "resources":[
      {"id":"data","type":"directory"},
      {"id":"app","type":"container","volumes":["${dir:data}:/data","${dir:logs}:/logs"],
       "env-file":["${dir:logs}/env"],"env":{"CACHE":"${dir:cache}","N":1}},
      {"id":"conf","type":"file","path":"/etc/shop.conf","content":"${dir:cache} ${dir:data}"}],
    "binds":{"db":"${dir:state}/db.json"},
    "grants":{"shop":"${dir:data}/grants"}})");
  // where is the id of the resource, or the manifest key, that holds the reference. In the format
  // the doubled braces print single ones around the id, giving ${dir:cache}, and id is passed
  // twice because the sentence names the directory twice.
  auto line = [](const char* id, const char* where) {
    return fmt::format(
        "shop says ${{dir:{}}} in {}, and declares no directory \"{}\" — a reference the vesk cannot place would "
        "reach the machine as a literal path",
        id, where, id);
  };
  EXPECT_EQ(got, refusal({line("cache", "app"), line("logs", "app"), line("state", "binds")}));
}

// Because the defaults differ, a module that declares a seat and claims it without a scope on
// either is refused: the seat is at vesk and the claim at node. One of the two has to state a
// scope for them to meet.
TEST_F(ManifestCheckTest, SeatScopesDefaultDifferentlyForDeclarationsAndClaims) {
  // A declared seat without a scope is at "vesk", a claim without one at "node".
  EXPECT_EQ(parsed(R"({"module":"shop","seats":[{"name":"till"}],"claims":[{"name":"till","scope":"vesk"}]})"),
            "(parsed)");
  // The seat is narrowed to node, which is where a bare claim already stands, so the two agree.
  EXPECT_EQ(parsed(R"({"module":"shop","seats":[{"name":"till","scope":"node"}],"claims":[{"name":"till"}]})"),
            "(parsed)");
  // The refusal names both sides, the claim's default and the declared scope, although the
  // manifest itself never says "node".
  EXPECT_EQ(parsed(R"({"module":"shop","seats":[{"name":"till","scope":"site"}],"claims":[{"name":"till"}]})"),
            refusal({R"(shop claims its own seat till at scope "node", having declared it at "site")"}));
  // A claim of a name nobody defines outside the vesk's namespace is not a problem here.
  EXPECT_EQ(parsed(R"({"module":"shop","claims":[{"name":"till"}]})"), "(parsed)");
  // Seat checks of claims wait until every claim is well formed.
  EXPECT_EQ(parsed(R"({"module":"shop","claims":[{"name":"node-till"},{"name":"Bad"}]})"),
            refusal({R"("Bad" is not a usable claim name)"}));
}

// node-firewall lies in the vesk's own namespace, so a claim of it is refused as long as no seat
// answers to the name, and accepted once it is an alias of node-packet-filter. The manifest is the
// same text both times.
TEST_F(ManifestCheckTest, ClaimsByAFormerSeatNameKeepWorking) {
  const char* manifest = R"({"module":"shop","claims":[{"name":"node-firewall"}]})";
  // Shows that the alias makes the difference: without this line the test would also pass if the
  // name were accepted to begin with.
  EXPECT_NE(parsed(manifest), "(parsed)");
  // Former name first, current seat second. This changes the shared seats, and TearDown puts them
  // back.
  UseAliases({{"node-firewall", "node-packet-filter"}});
  EXPECT_EQ(parsed(manifest), "(parsed)");
}

// The counterpart of the table of refusals: many keys at once, several of them close to a rule.
// ledger.closed begins with the module's own name, which passes where vesk-broker.down does not.
// The ledger-primary claim has to state vesk, because a bare claim would be at node and the seat,
// declared without a scope, is at vesk.
TEST_F(ManifestCheckTest, ARealisticManifestParses) {
  // In the resources, the docker socket passes through the container-runtime capability, the
  // weekday range 1-7 is accepted with 7 in it, and run-once set to false beside a schedule is no
  // conflict, as true would be. main and audit are local names used by a single requirement, so
  // they do not collide. The ${dir:data} references resolve to the data directory, which states no
  // path.
  const char* manifest = R"({
    "module": "ledger", "version": "2.4.1", "slug": "ldg",
    "provides": ["ledger-api", {"name": "ledger-events", "scope": "vesk"}],
    "requires": ["postgres-database"],
    "emits": ["entry-posted", "ledger.closed"],
    "consumes": ["billing.invoice-issued", "vesk-build-machine.*", "**"],
    "claims": [{"name": "ledger-primary", "scope": "vesk"}, {"name": "node-uplink"}],
    "seats": [{"name": "ledger-primary", "accepts": ["post"], "retain-seconds": 60}],
    "capabilities": ["container-runtime"],
    "resources": [
      {"id": "data", "type": "directory"},
      {"id": "app", "type": "container", "volumes": ["${dir:data}:/data", "/run/docker.sock:/run/docker.sock"],
       "schedule": "*/5 0-6,22-23 * * 1-7"},
      {"id": "once", "type": "container", "run-once": false, "schedule": "0 0 1 1 0"}],
    "contributes": {"postgres-database": {"main": {"size": 1}, "audit": {"size": 2}}},
    "secrets": {"postgres-database": {"main": "${dir:data}/main", "audit": "/etc/ledger/audit"}},
    "receives": {"ledger-events": "${dir:data}/in"},
    "grants": {"ledger-api": "/var/lib/ledger/grants"},
    "serves": {"ledger-api": {"path": "/api"}},
    "listens": [{"port": 8080, "from": "vesk"}, {"port": 53, "protocol": "udp", "from": "anywhere"}],
    "keeps": "/var/backups/ledger",
    "certificate": {"into": "/etc/ledger/tls"}
  })";
  // A rule that starts to object to something in this manifest shows up here as its own sentence
  // in place of the note.
  EXPECT_EQ(parsed(manifest), "(parsed)");
}

}  // namespace
}  // namespace vesk::catalogue
