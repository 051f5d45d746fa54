// A module's manifest: what the module is called, what it provides and requires, which events
// it emits and consumes, which seats it claims or defines, which resources a node runs for it,
// where its secrets and received data go, what it listens on and what it builds.
//
// ParseManifest reads a manifest and checks it completely; the inventory keeps a parsed
// manifest as the JSON ManifestJSON writes. Everything here is pure: no store, clock or
// environment is read, only the seat registry (catalogue/seats.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalogue/json.h"

namespace vesk::catalogue {

// A provision a module offers. In JSON a bare string (the name, no scope) or an object with
// "name" and "scope"; written back the same way.
struct Offer {
  std::string Name;
  std::string Scope;
  // The scope, or "node" when none is given.
  std::string At() const { return Scope.empty() ? "node" : Scope; }
  bool operator==(const Offer&) const = default;
};

// A seat the module claims ("name", "scope").
struct Claim {
  std::string Name;
  std::string Scope;
  // The scope, or "node" when none is given.
  std::string At() const { return Scope.empty() ? "node" : Scope; }
  bool operator==(const Claim&) const = default;
};

// A seat the module defines itself ("name", "scope", "accepts", "emits", "serves",
// "retain-seconds").
struct SeatDeclaration {
  std::string Name;
  std::string Scope;
  std::vector<std::string> Accepts;
  std::vector<std::string> Emits;
  std::vector<std::string> Serves;
  int64_t RetainSeconds = 0;
  // The scope, or "vesk" when none is given.
  std::string At() const { return Scope.empty() ? "vesk" : Scope; }
  // Accepts, then Emits, then Serves.
  std::vector<std::string> Verbs() const;
  bool operator==(const SeatDeclaration&) const = default;
};

// An operator-owned path the module reads or writes ("path", "mode").
struct Access {
  std::string Path;
  std::string Mode;
  // The mode, or "read" when none is given.
  std::string At() const { return Mode.empty() ? "read" : Mode; }
  bool operator==(const Access&) const = default;
};

// A port the module listens on ("port", "protocol", "from", "fixed", "why").
struct Listening {
  int64_t Port = 0;
  std::string Protocol;
  std::string From;  // "vesk", "anywhere" or "machine"
  bool Fixed = false;
  std::string Why;
  // The protocol, or "tcp" when none is given.
  std::string At() const { return Protocol.empty() ? "tcp" : Protocol; }
  bool operator==(const Listening&) const = default;
};

// Asks for the computed firewall rule set, written to Into ("into").
struct Filtering {
  std::string Into;
  bool operator==(const Filtering&) const = default;
};

// An intrusion-prevention jail ("name", "failregex", "jail").
struct Jail {
  std::string Name;
  std::string Failregex;
  std::string Text;  // the jail's own settings, "jail" in JSON
  bool operator==(const Jail&) const = default;
};

// Where the node's collected jails and their filters are written ("into", "filter-into").
struct Jailing {
  std::string Into;
  std::string FilterInto;
  bool operator==(const Jailing&) const = default;
};

// Where the node's certificate and the vesk's authority are written ("into", "authority").
struct Certificate {
  std::string Into;
  std::string Authority;
  bool operator==(const Certificate&) const = default;
};

// A roster file the module is given ("path", "template", "shared", "home").
struct RosterFile {
  std::string Path;
  std::string Template;
  bool Shared = false;
  bool Home = false;
  bool operator==(const RosterFile&) const = default;
};

// Where an artifact's build context comes from ("repository", "ref").
struct ArtifactContext {
  std::string Repository;
  std::string Ref;
  bool operator==(const ArtifactContext&) const = default;
};

// One thing the module's repository builds ("name", "kind", "from", "target", "context",
// "language", "entrypoints"). Kinds: "image", "bundle", "archive", "package", "upstream".
struct Artifact {
  std::string Name;
  std::string Kind;
  std::string From;
  std::string Target;
  std::optional<ArtifactContext> Context;
  std::string Language;
  std::vector<std::string> Entrypoints;
  bool operator==(const Artifact&) const = default;
};

// A build argument taken from another module's artifact ("arg", "module", "artifact", "image").
struct BuildsOn {
  std::string Arg;
  std::string Module;
  std::string Artifact;
  std::string Image;
  bool operator==(const BuildsOn&) const = default;
};

// What the module's repository builds ("artifacts", "on").
struct Build {
  std::vector<Artifact> Artifacts;
  std::vector<BuildsOn> On;
  bool operator==(const Build&) const = default;
};

// One credential file of a requirement: its local name (empty for a single file) and path.
struct SecretFile {
  std::string Local;
  std::string Path;
  bool operator==(const SecretFile&) const = default;
};

// One artifact a build produced.
struct Built {
  std::string Name;
  std::string Kind;
  std::string Reference;
  std::string Digest;
  bool operator==(const Built&) const = default;
};

struct Manifest {
  std::string Module;
  std::string Version;
  std::string Slug;
  std::vector<Offer> Provides;
  std::vector<std::string> Requires;
  std::vector<std::string> Emits;
  std::vector<std::string> Consumes;
  std::vector<Claim> Claims;
  std::vector<SeatDeclaration> DefinesSeats;  // "seats"
  std::vector<std::string> Uses;
  std::vector<std::string> Tools;
  std::vector<std::string> Capabilities;
  std::vector<Json> Resources;  // each a JSON object
  std::vector<Access> Accesses;
  std::string Computed;
  // "contributes": requirement → values, or requirement → local name → values.
  std::map<std::string, Values> Contributes;
  std::map<std::string, std::map<std::string, Values>> ContributesMany;
  std::map<std::string, std::string> Receives;
  std::map<std::string, Values> Serves;
  std::optional<catalogue::Build> Build;
  std::map<std::string, std::string> Binds;
  // "secrets": requirement → path, or requirement → local name → path.
  std::map<std::string, std::string> Secrets;
  std::map<std::string, std::map<std::string, std::string>> SecretsMany;
  std::map<std::string, std::string> OwnSecrets;  // "own-secrets"
  std::string SecretsOwner;                       // "secrets-owner"
  std::string Keeps;
  std::vector<Listening> Listens;
  std::optional<catalogue::Filtering> Filtering;
  std::vector<Jail> Jails;
  std::optional<catalogue::Jailing> Jailing;
  std::vector<int64_t> Guards;
  std::map<std::string, RosterFile> Facts;
  std::optional<catalogue::Certificate> Certificate;
  std::map<std::string, std::string> Grants;
  std::string BusUsers;  // "bus-users"

  // The module's own name and every provided name, sorted, without repeats.
  std::vector<std::string> Offers() const;
  // The provisions offered at the scope (an offer without one is at "node"), with the module's
  // own name at "node"; sorted, without repeats.
  std::vector<std::string> OffersAt(std::string_view scope) const;
  // The requirements and every requirement contributed to, sorted, without repeats.
  std::vector<std::string> Wants() const;
  // Whether a claim has exactly this name.
  bool ClaimsSeat(std::string_view name) const;
  // The requirements the module keeps a credential for, sorted, without repeats.
  std::vector<std::string> SecretRequirements() const;
  // The credential files of a requirement: one with no local name for a single path, one per
  // local name (sorted) for several, none when the module keeps no credential for it.
  std::vector<SecretFile> SecretFiles(std::string_view requirement) const;
  // The machine side of a port a container publishes, and whether the vesk assigns it: an entry
  // "N" of a container's "ports" equal to port gives (port, true); an entry "…:A:B" with port A
  // or B gives (A, false); anything else (port, false).
  std::pair<int64_t, bool> MachineSide(int64_t port) const;
  // The manifest with its artifact references replaced by what a build produced, and no build.
  // Fails when the build left out an artifact the manifest builds, or a resource names an
  // artifact that was not built or cannot be run.
  Result<Manifest> Resolve(const std::vector<Built>& built) const;

  bool operator==(const Manifest&) const = default;
};

// A manifest shared without copying: a resolution's modules point at the catalogue's
// manifests instead of copying them. It reads as a const Manifest and compares by value.
class SharedManifest {
 public:
  SharedManifest() : p_(std::make_shared<const Manifest>()) {}
  SharedManifest(Manifest m)
      : p_(std::make_shared<const Manifest>(std::move(m))) {}  // NOLINT(google-explicit-constructor)
  explicit SharedManifest(std::shared_ptr<const Manifest> p) : p_(std::move(p)) {}

  const Manifest& operator*() const { return *p_; }
  const Manifest* operator->() const { return p_.get(); }
  operator const Manifest&() const { return *p_; }  // NOLINT(google-explicit-constructor)
  const Manifest& get() const { return *p_; }

  bool operator==(const SharedManifest& o) const { return p_ == o.p_ || *p_ == *o.p_; }

 private:
  std::shared_ptr<const Manifest> p_;
};

// Reads and checks a manifest. A manifest that cannot be read fails with "this is not a module
// manifest: …" (or the message naming a key that was renamed); one that reads but is wrong
// fails with "this manifest cannot be used:" and every problem, sorted, one per line.
Result<Manifest> ParseManifest(std::string_view raw);
// Reads a manifest without checking it, failing as ParseManifest does on what cannot be read.
Result<Manifest> DecodeManifest(std::string_view raw);
// Every problem of a read manifest, sorted; empty when it can be used.
std::vector<std::string> ManifestProblems(const Manifest& m);
// The manifest as JSON: keys sorted, empty fields left out (but "module"), offers as bare
// strings when they have no scope. Compact, or indented two spaces per level and ending in a
// line feed.
std::string ManifestJSON(const Manifest& m, bool indented = false);

// The control plane's own modules, "vesk-wireguard" and "networking", parsed once from fixed
// data.
const std::vector<Manifest>& providedManifests();
// The source recorded for the provided modules.
inline constexpr std::string_view ProvidedSource = "the control plane";

}  // namespace vesk::catalogue
