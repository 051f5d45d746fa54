// A realistic node to compose: "alpha" runs a web shop that binds a MariaDB database on
// "delta", a vault with a secret of its own and a settled JSON file, a PostgreSQL provider that
// receives grants from consumers on "beta" and "gamma", and a relay container that reaches the
// broker seat's port. Shared by the composition tests and benchmark.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/compose.h"
#include "catalogue/manifest.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"

namespace vesk::catalogue::fixture {

// The JSON is turned back into text so that a fixture goes through ParseManifest and not straight
// into a Manifest. A refusal prints its message and aborts: the helper returns a plain Manifest,
// so it has no value to report failure with, and it uses no test macro, which lets it run outside
// a test runner.
inline Manifest manifestOf(const nlohmann::json& doc) {
  auto m = ParseManifest(doc.dump());
  if (!m) {
    std::fprintf(stderr, "fixture manifest refused: %s\n", m.error().text().c_str());
    std::abort();
  }
  return *m;
}

// Expects a JSON object. Each top-level member becomes one entry; nested objects such as limits
// stay whole inside their Json value.
inline Values valuesOf(const nlohmann::json& obj) {
  Values out;
  for (const auto& [k, v] : obj.items()) out.emplace(k, Json(v));
  return out;
}

// The name mariadb-database ties requires, secrets, binds and the placeholders together, and
// realisticResolution supplies the matching Needed, so renaming it here means renaming it there.
// The \n sequences sit in a raw literal, so they are JSON escapes and become line breaks only when
// the JSON is parsed.
inline Manifest shopManifest() {
  return manifestOf(R"({
    "module": "shop", "version": "3",
    "requires": ["mariadb-database"],
    "secrets": {"mariadb-database": "${dir:data}/db.secret"},
    "binds": {"mariadb-database": "/etc/shop/db.json"},
    "listens": [{"port": 8080, "from": "anywhere", "why": "the storefront"}],
    "resources": [
      {"id": "data", "type": "directory"},
      {"id": "config", "type": "file", "path": "/etc/shop/config.ini", "mode": "0640",
       "content": "db=${bound:mariadb-database:at}:${bound:mariadb-database:port}\nuser=${bound:mariadb-database:as}\npassword=${secret:mariadb-database}\nhome=${machine:account-home}\nlisten=${port:8080}\n"},
      {"id": "web", "type": "container", "name": "shop-web",
       "image": "registry.example.org/shop@sha256:5be1",
       "ports": ["8080"], "volumes": ["${dir:data}:/data"],
       "env": {"LISTEN": "${port:8080}", "DATA": "${dir:data}"},
       "restart-on": ["config", "vault.settings"]}
    ]})"_json);
}

inline Manifest vaultManifest() {
  return manifestOf(R"({
    "module": "vault", "version": "1",
    "own-secrets": {"api-key": "/etc/vault/api.key"},
    "secrets-owner": "vault",
    "resources": [
      {"id": "settings", "type": "file", "path": "/etc/vault/settings.json", "merge": "json",
       "content": "{\"level\": \"info\", \"limits\": {\"rate\": 10}}", "protected": ["key-file"]},
      {"id": "token", "type": "file", "path": "/etc/vault/token", "mode": "0600",
       "content": "${secret:api-key}\n"}
    ]})"_json);
}

inline Manifest pgManifest() {
  return manifestOf(R"({
    "module": "pg", "version": "15",
    "provides": [{"name": "postgres-database", "scope": "vesk"}],
    "serves": {"postgres-database": {"port": 5432, "engine": "postgres"}},
    "grants": {"postgres-database": "/etc/tessik/grants/"},
    "receives": {"postgres-database": "/etc/tessik/received.json"},
    "listens": [{"port": 5432, "from": "vesk"}],
    "resources": [
      {"id": "server", "type": "container", "name": "pg", "image": "postgres:15", "ports": ["5432"],
       "reload-on": ["tessik.grants"]}
    ]})"_json);
}

// Of the two seats named in env, realisticRendering lists only vesk-broker, with 5672 at 25672.
// The other, vesk-archive, has no entry there, so this container covers both a filled and an
// unknown seat.
inline Manifest relayManifest() {
  return manifestOf(R"({
    "module": "relay", "version": "2",
    "resources": [
      {"id": "relay", "type": "container", "name": "relay", "image": "relay:2",
       "hosts": ["upstream:10.0.0.9"],
       "env": {"BROKER_PORT": "${seat:vesk-broker:5672}", "SPARE": "${seat:vesk-archive:80}"}}
    ],
    "facts": {
      "peers": {"path": "/.config/relay/peers", "home": true,
                "template": "{{range .Machines}}{{.Name}} {{.FQDN}} {{.Account}}\n{{end}}"},
      "hosts": {"path": "/etc/hosts", "shared": true,
                "template": "{{range .Names}}{{.Address}} {{.FQDN}}{{if eq .Name $.Node}} # this machine{{end}}\n{{end}}"}
    }})"_json);
}

// Put together by hand and not by Resolve, so nothing checks that the parts agree. The Needed must
// keep the name that shop requires and the For that names shop.
inline Resolution realisticResolution() {
  Resolution r;
  r.Node = "alpha";
  r.At = "alpha";
  r.PublicDomain = "example.org";
  r.Account = "ops";
  r.Modules = {pgManifest(), vaultManifest(), shopManifest(), relayManifest()};
  Needed db;
  db.Name = "mariadb-database";
  db.From = "delta";
  db.At = "delta";
  // The port is a floating-point number, as decoded JSON may hold it. Filling a binding writes
  // such a value without its fraction, so 3306.0 reads as 3306.
  db.Serves = valuesOf(R"({"port": 3306.0, "engine": "mariadb", "tls": true})"_json);
  db.Sealed = "c2VhbGVkLWRiLWNyZWRlbnRpYWw=";
  db.For = "shop";
  r.Needs = {db};
  return r;
}

// Needed, Settings, Ports and Built go by module name, so their keys must match the manifests in
// realisticResolution.
inline Rendering realisticRendering() {
  Rendering with;
  with.Needed["vault"]["api-key"] = "c2IjkQHmEHRksY8vXKv=";
  with.Suffix = "vesk.internal";
  with.VeskRange = "10.77.0.0/16";
  // There is no gamma here although a grant below comes from it, and delta has no entry in
  // Accounts, so the roster and the grants do not cover the same machines.
  with.Names = {{"alpha", "10.77.0.1"}, {"beta", "10.77.0.2"}, {"delta", "10.77.0.4"}};
  with.Machines = with.Names;
  with.Accounts = {{"alpha", "ops"}, {"beta", "root"}};
  // Against the manifest's own content, the first layer changes limits.rate from 10 to 20 and adds
  // limits.burst; the second changes only level. The two layers never compete for one key.
  with.Settings["vault"] = {
      Layer{"the vesk", valuesOf(R"({"limits": {"rate": 20, "burst": 5}})"_json)},
      Layer{"alpha", valuesOf(R"({"level": "debug"})"_json)},
  };
  Grant fromBeta;
  fromBeta.Provision = "postgres-database";
  fromBeta.Consumer = "beta";
  fromBeta.From = "shop";
  fromBeta.Values = valuesOf(R"({"database": "shop"})"_json);
  fromBeta.At = "beta";
  fromBeta.Sealed = "c2VhbGVkLWZvci1iZXRh";
  Grant fromGamma;
  fromGamma.Provision = "postgres-database";
  fromGamma.Consumer = "gamma";
  fromGamma.From = "blog";
  fromGamma.Local = "main";
  fromGamma.Slug = "bl";
  fromGamma.Values = valuesOf(R"({"database": "blog", "port": 5432})"_json);
  fromGamma.At = "gamma";
  fromGamma.Sealed = "c2VhbGVkLWZvci1nYW1tYQ==";
  Grant silent;  // contributes nothing: no file, no contribution
  silent.Provision = "postgres-database";
  silent.Consumer = "beta";
  silent.Sealed = "c2lsZW50";
  // Gamma stands before beta, so output that merely follows this order can be told from output
  // sorted by consumer.
  with.Grants = {fromGamma, silent, fromBeta};
  // Maps a declared port to the machine's port: ${port:8080} in shop becomes 18080, while pg keeps
  // 5432 on both sides.
  with.Ports["shop"] = {{8080, 18080}};
  with.Ports["pg"] = {{5432, 5432}};
  with.Seats["vesk-broker"] = {{5672, 25672}};
  with.ArtifactStore = "10.77.0.3:5000";
  with.Built = {"shop"};
  return with;
}

}  // namespace vesk::catalogue::fixture
