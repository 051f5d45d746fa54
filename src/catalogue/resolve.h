// Resolution: for one node, given the modules assigned to it, the catalogue of manifests and
// what the rest of the vesk looks like, which modules the node runs (the assigned ones and
// everything they pull in), in which order, which seats they hold, and where every provision
// they require comes from. Resolve either gives a Resolution or refuses with every problem
// found, sorted. Everything here is pure: no store, clock, randomness or environment is read,
// only the seat registry (catalogue/seats.h).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalogue/json.h"
#include "catalogue/manifest.h"
#include "catalogue/seats.h"

namespace vesk::catalogue {

// Held (a held seat claim) and Provider (a node and module offering a provision at the vesk
// scope) are defined with the seat registry, in catalogue/seats.h.

// The catalogue's view of the machine being resolved.
struct Node {
  std::string Name;
  std::string Site;                          // empty when the node has none
  std::map<std::string, bool> Capabilities;  // from the node's reported profile
  std::string At;                            // its name inside the vesk; empty when off the private network
  std::string PublicDomain;
  std::string Account;
  std::string AccountHome;

  bool operator==(const Node&) const = default;
};

// A licence record: the licence's name and what it serves.
struct Record {
  std::string Name;
  Values Serves;

  bool operator==(const Record&) const = default;
};

// The rest of the vesk as seen from the node being resolved.
struct World {
  std::vector<catalogue::Held> Held;                           // claims other nodes' resolutions hold
  std::vector<catalogue::Held> Holdings;                       // seat holdings the inventory records
  std::map<std::string, std::vector<Provider>> Offered;        // provision → who offers it at the vesk scope
  std::map<std::string, std::string> Pinned;                   // provision → node to get it from
  std::map<std::string, std::vector<Record>> Licences;         // provision → licence records
  std::map<std::string, std::map<std::string, Record>> Using;  // module → provision → licence used
  bool Unchecked = false;                                      // skip the checks that need the rest of the vesk
  // Why a node is off the private network, by name: what it lacks and what gives it, said after
  // the name ("is not placed on it — `overlay place web1 …`"). A node not listed is only said to
  // be off it.
  std::shared_ptr<const std::map<std::string, std::string>> OffNetwork;

  bool operator==(const World&) const = default;
};

// One provision a module on the node needs, and where it comes from.
struct Needed {
  std::string Name;       // the provision
  std::string From;       // the providing node, or the licence's name when ByRecord
  std::string At;         // where the provider is reached: its vesk name, or "127.0.0.1" on this node
  Values Serves;          // what the provider serves
  bool ByRecord = false;  // met by a licence record, not by a machine
  std::string Sealed;     // the consumer's sealed credential (filled by planning)
  std::string For;        // the consuming module
  std::string Local;      // the local name of the credential file; empty for a single file
  bool Manager = false;   // this node's module manages the licence (filled by planning)

  bool operator==(const Needed&) const = default;
};

// An assigned module the node cannot run, and the capabilities it lacks for it.
struct Unhostable {
  std::string Module;
  std::vector<std::string> Missing;

  bool operator==(const Unhostable&) const = default;
};

// What one node runs and needs.
struct Resolution {
  std::string Node;
  std::string At;
  std::string PublicDomain;
  std::string Account;
  std::string AccountHome;
  std::vector<SharedManifest> Modules;  // providers before their consumers; shared with the catalogue
  // module → "assigned" or "required by …"; provision → the module that first wanted it.
  std::map<std::string, std::string, std::less<>> Because;
  std::vector<Held> Claims;  // the seats this node's modules hold
  std::vector<Needed> Needs;
  std::vector<catalogue::Unhostable> Unhostable;

  bool operator==(const Resolution&) const = default;
};

// Why assignments cannot be applied: every problem, sorted.
struct Refusal {
  std::vector<std::string> Problems;

  // "these assignments cannot be applied:" and each problem on its own line after "  - ".
  std::string text() const;
  // The refusal as an error value carrying its text.
  Error error() const { return Error::make(text()); }
  // Lets a refusal be returned where an Error is (fail(refusal), VESK_TRY).
  operator Error() const { return error(); }

  bool operator==(const Refusal&) const = default;
};

// The manifests resolution chooses from, by module name, with what every resolution asks of
// them (offers, wants, who offers each provision, at which scope) worked out once. Build it
// once per command and resolve every node against it; it is immutable once made.
class Catalogue {
 public:
  // A (key, value) pair a module declares through a resource: key 0 "path", 1 "unit",
  // 2 "name", 3 "package"; a directory's path as composition places it with nothing set.
  struct Declared {
    int key = 0;
    std::string value;
  };
  // What resolution keeps of one manifest, worked out once.
  struct Entry {
    SharedManifest manifest;
    std::vector<std::string> offers;  // Offers()
    std::vector<std::string> wants;   // Wants()
    std::vector<uint32_t> offerIds;   // the catalogue's number for each offer
    std::vector<uint32_t> wantIds;    // for each want, or Catalogue::unknown
    std::vector<Declared> declares;   // as checkResources reads the resources
  };
  static constexpr uint32_t unknown = UINT32_MAX;

  Catalogue();
  // Implicit, so that a map of manifests can be passed wherever a catalogue is asked for.
  Catalogue(std::map<std::string, Manifest> manifests);
  Catalogue(const Catalogue&);
  Catalogue(Catalogue&&) noexcept;
  Catalogue& operator=(const Catalogue&);
  Catalogue& operator=(Catalogue&&) noexcept;
  ~Catalogue();

  // The module called name, or nullptr.
  const Entry* find(std::string_view name) const;
  const Manifest* manifest(std::string_view name) const;
  // The modules whose Offers() contain the provision, sorted by name.
  const std::vector<std::string>& offerers(std::string_view provision) const;
  // Whether some module offers the provision at the vesk scope.
  bool veskScoped(std::string_view provision) const;
  // Every provision some modules offer at the vesk scope and others at the node scope, sorted.
  const std::vector<std::string>& disagreements() const;
  // Every module, by name.
  const std::map<std::string, Entry, std::less<>>& entries() const;
  std::size_t size() const;

  // Every name something in the catalogue offers (module names included) has a number, from 0
  // to names() - 1; a name nothing offers has none (unknown).
  uint32_t idOf(std::string_view name) const;
  std::size_t names() const;
  // The module a numbered name is, or nullptr; whether it is offered at the vesk scope; who
  // offers it.
  const Entry* moduleAt(uint32_t id) const;
  bool veskScopedAt(uint32_t id) const;
  const std::vector<std::string>& offerersAt(uint32_t id) const;

 private:
  struct Index;
  std::shared_ptr<const Index> index_;
};

// Resolves the node: the Resolution, or the Refusal listing every problem, sorted.
std::expected<Resolution, Refusal> Resolve(const Catalogue& catalogue, const std::vector<std::string>& assigned,
                                           const Node& node, const World& world);

// The steps of Resolve that planning and status use on their own.

// For each module and each capability it needs that the node lacks, one problem.
std::vector<std::string> checkCapabilities(const std::vector<SharedManifest>& modules, const Node& node);
// The seats the modules hold on the node, and the problems: two modules of the node claiming one
// seat, or a claim another node already holds per vesk (or per site, on the same site). A
// claim whose seat the inventory records as held by another assignment within its reach is
// left out without a problem.
std::pair<std::vector<Held>, std::vector<std::string>> checkClaims(const std::vector<SharedManifest>& modules,
                                                                   const Node& node, const std::vector<Held>& elsewhere,
                                                                   const std::vector<Held>& holdings);
// Two modules declaring the same path, unit, name or package, and accesses of paths a module
// owns, directory paths computed as composition places them under "/var/lib".
std::vector<std::string> checkResources(const std::vector<SharedManifest>& modules);
// The module names of order with every module after the modules providing what it wants
// (its first provider in order), keeping order's sequence wherever that allows; a cycle is
// broken where it is met.
std::vector<std::string> providersFirst(const std::vector<std::string>& order, const Catalogue& catalogue);
// Each need copied once for every module of order that wants it (For set to the module), split
// per credential file of that module (Local set to the local name); a need no module of order
// wants is kept as it is. Duplicates by (Name, For, Local, From) are dropped, the first kept.
std::vector<Needed> perConsumer(std::vector<Needed> needs, const std::vector<std::string>& order,
                                const Catalogue& catalogue);

// What a module serves for a provision: its "serves" entry, with a numeric "port" replaced by
// the machine port ports maps it to, or, when it names no port and the module listens on
// exactly one, that listening's machine port (or its own port).
Values ServedOn(const Manifest& m, std::string_view provision, const std::map<int64_t, int64_t>& ports = {});

}  // namespace vesk::catalogue
