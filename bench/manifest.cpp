// Parsing and checking a realistic manifest: a dozen resources, credentials in both shapes,
// listenings, contributions in both shapes and a build. Manifests are parsed on every plan.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/manifest.h"

namespace {

// Measures four operations on one fixed manifest: parsing it, decoding it, looking for problems in
// the decoded form and writing it back as JSON. The first two start from this text on every pass;
// the last two decode it once beforehand and reuse the result. The text refers to itself, so edits
// must keep the parts in step: ${dir:data} names the directory with id data, restart-on names the
// ids config and env, and the artifact ledger-image is declared under build. Being a raw string,
// it keeps sequences such as \n as written, for the JSON reader to turn into line breaks.
const std::string manifest = R"MANIFEST({
  "module": "ledger",
  "version": "2.4.1",
  "slug": "ldg",
  "provides": ["ledger-api", {"name": "ledger-events", "scope": "vesk"}],
  "requires": ["postgres-database", "artifact-store"],
  "emits": ["entry-posted", "period-closed"],
  "consumes": ["billing.invoice-issued", "vesk-build-machine.built", "ledger.**"],
  "claims": [{"name": "ledger-primary", "scope": "vesk"}],
  "seats": [{"name": "ledger-primary", "scope": "vesk", "accepts": ["post"], "emits": ["posted"], "serves": ["balance"], "retain-seconds": 3600}],
  "uses": ["vesk-broker"],
  "tools": ["ledger.balance", "ledger.statement"],
  "capabilities": ["container-runtime"],
  "resources": [
    {"id": "data", "type": "directory", "mode": "0750", "owner": "ledger"},
    {"id": "archive", "type": "directory", "place": ".", "mode": "0750"},
    {"id": "config", "type": "file", "path": "${dir:data}/ledger.toml", "mode": "0640", "content": "listen = \"0.0.0.0:8080\"\ndatabase = \"${bound:postgres-database:at}\"\narchive = \"${dir:archive}\"\nport = ${port:8080}\n"},
    {"id": "env", "type": "file", "path": "/etc/ledger/ledger.env", "mode": "0600", "content": "LEDGER_MODE=production\nLEDGER_LOG=info\n"},
    {"id": "image", "type": "container", "name": "ledger", "artifact": "ledger-image", "ports": ["8080", "9090:9090"], "volumes": ["${dir:data}:/var/lib/ledger", "/etc/ledger/ledger.env:/etc/ledger.env:ro", "/run/docker.sock:/run/docker.sock"], "env-file": ["/etc/ledger/ledger.env"], "env": {"LEDGER_DATA": "${dir:data}", "LEDGER_SEAT": "${seat:vesk-broker:5672}"}, "restart-on": ["config", "env"]},
    {"id": "migrate", "type": "container", "name": "ledger-migrate", "artifact": "ledger-image", "run-once": true, "volumes": ["${dir:data}:/var/lib/ledger"], "env": {"LEDGER_TASK": "migrate"}},
    {"id": "close-period", "type": "container", "name": "ledger-close", "artifact": "ledger-image", "schedule": "15 2 1 * *", "volumes": ["${dir:archive}:/archive"], "env": {"LEDGER_TASK": "close"}},
    {"id": "compact", "type": "container", "name": "ledger-compact", "artifact": "ledger-image", "schedule": "*/15 0-6,22-23 * * 1-5", "volumes": ["${dir:data}:/var/lib/ledger"]},
    {"id": "unit", "type": "file", "path": "/etc/systemd/system/ledger-report.service", "mode": "0644", "content": "[Unit]\nDescription=Ledger report\n\n[Service]\nType=oneshot\nExecStart=/usr/bin/ledger-report --data ${dir:data}\n"},
    {"id": "report", "type": "service", "unit": "ledger-report.service", "state": "running", "reload-on": ["unit"]},
    {"id": "tools", "type": "package", "package": "postgresql-client"},
    {"id": "shared", "type": "access", "path": "/srv/shared/ledger"}
  ],
  "accesses": [{"path": "/srv/shared/ledger", "mode": "read-write"}, {"path": "/srv/reports"}],
  "contributes": {
    "artifact-store": {"repository": "ledger", "retain": 10},
    "postgres-database": {"main": {"extensions": ["pgcrypto"], "size": "small"}, "audit": {"size": "tiny"}}
  },
  "receives": {"ledger-events": "${dir:data}/subscribers"},
  "serves": {"ledger-api": {"path": "/api/v2", "tls": false}},
  "build": {
    "artifacts": [
      {"name": "ledger-image", "kind": "image", "from": "Containerfile", "target": "runtime", "context": {"repository": "ledger", "ref": "main"}},
      {"name": "ledger-report", "kind": "bundle", "language": "go", "entrypoints": ["cmd/ledger-report"]}
    ],
    "on": [{"arg": "BASE", "module": "base-images", "artifact": "debian", "image": "base:12"}]
  },
  "binds": {"postgres-database": "${dir:data}/database.json"},
  "secrets": {
    "postgres-database": {"main": "${dir:data}/db-main.secret", "audit": "${dir:data}/db-audit.secret"},
    "artifact-store": "/etc/ledger/artifact-store.secret"
  },
  "own-secrets": {"signing-key": "/etc/ledger/signing.key", "session": "${dir:data}/session.secret"},
  "secrets-owner": "ledger",
  "keeps": "/var/backups/ledger",
  "listens": [
    {"port": 8080, "from": "vesk", "why": "the ledger API"},
    {"port": 9090, "protocol": "tcp", "from": "machine", "fixed": true, "why": "metrics"},
    {"port": 5353, "protocol": "udp", "from": "anywhere"}
  ],
  "filtering": {"into": "/etc/ledger/rules.nft"},
  "jails": [{"name": "ledger-auth", "failregex": "^auth failure from <HOST>$", "jail": "maxretry = 5"}],
  "jailing": {"into": "/etc/fail2ban/jail.d/ledger.conf", "filter-into": "/etc/fail2ban/filter.d"},
  "guards": [8080, 9090],
  "facts": {"peers": {"path": "${dir:data}/peers", "template": "{{range .Names}}{{.Name}} {{.Address}}\n{{end}}", "shared": false}},
  "certificate": {"into": "/etc/ledger/tls", "authority": "/etc/ledger/ca.pem"},
  "grants": {"ledger-api": "${dir:data}/grants"},
  "bus-users": ""
}
)MANIFEST";

// Stops the whole program with the parser's message when the manifest is refused. A refused
// manifest would otherwise still give a figure, but one for the path that ends in an error.
void mustParse() {
  auto m = vesk::catalogue::ParseManifest(manifest);
  if (!m) {
    std::fprintf(stderr, "the benchmark's manifest does not parse: %s\n", m.error().text().c_str());
    std::abort();
  }
}

// Times ParseManifest from text to result. The check runs once before the loop and stays out of
// the figure, while freeing each result falls inside it, because m goes out of scope at the end of
// every pass.
void BM_ParseManifest(benchmark::State& state) {
  mustParse();
  for (auto _ : state) {
    auto m = vesk::catalogue::ParseManifest(manifest);
    // The result is not used otherwise; this keeps the compiler from dropping the work that made
    // it.
    benchmark::DoNotOptimize(m);
  }
  // One manifest counts as one item, so the items rate reads as manifests parsed per second.
  state.SetItemsProcessed(state.iterations());
  // The size is cast to a signed 64-bit value to match the iteration count, so the product is not
  // worked out in mixed signedness. The resulting rate is in bytes of manifest text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(manifest.size()));
}
// No argument is given because the input has a single size; the library picks the number of
// iterations itself.
BENCHMARK(BM_ParseManifest);

// Times DecodeManifest on the same text as BM_ParseManifest, so the two rates can be set side by
// side. Here too the decoded value is built and freed within each pass.
void BM_DecodeManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto m = vesk::catalogue::DecodeManifest(manifest);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeManifest);

// Decodes once outside the loop, so the figure holds the checking and not the decoding. Every pass
// checks the same decoded manifest, and the list of problems is built anew and freed each time.
void BM_ManifestProblems(benchmark::State& state) {
  auto m = vesk::catalogue::DecodeManifest(manifest);
  for (auto _ : state) {
    auto problems = vesk::catalogue::ManifestProblems(*m);
    benchmark::DoNotOptimize(problems);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManifestProblems);

// Times the way back, from the decoded manifest to text. fillInventory makes the same call for
// every module it stores. Decoding happens before the loop, and the text of each pass is allocated
// and freed inside it.
void BM_ManifestJSON(benchmark::State& state) {
  auto m = vesk::catalogue::DecodeManifest(manifest);
  for (auto _ : state) {
    auto text = vesk::catalogue::ManifestJSON(*m);
    benchmark::DoNotOptimize(text);
  }
  // Counted in manifests like the others, so the four item rates share one unit.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManifestJSON);

}  // namespace
