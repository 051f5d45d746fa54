// Planning: what one node must run and why (planFor), what the rest of the vesk looks like from
// it (theRestOfTheVesk), everything composition needs beyond the resolution (renderingFor), and
// the declaration that comes of it (declarationWith, declarationFor).
//
// A Planner serves one command. It reads the vesk once (Snapshot) and remembers what every plan
// of the command shares: the first pass over the rest of the vesk does not depend on which node
// is left out, so it is made once, and each node's view of the rest is derived from shared
// results, resolving again only the nodes that leaving that node out can change. Every answer is
// the one the step-by-step algorithm gives on the same record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/compose.h"
#include "catalogue/json.h"
#include "catalogue/manifest.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"
#include "catalogue/settings.h"
#include "identity/identity.h"
#include "inventory/inventory.h"
#include "planning/snapshot.h"

namespace vesk::planning {

// The resource generators of the control plane, by name (the overlay's under "vesk-wireguard").
using Generators = std::map<std::string, std::shared_ptr<const catalogue::Generator>>;

// What the private network, the bus, licences, the firewall and builds give planning. Until
// those land every member is empty: no node is on the private network, no bus user list is
// composed, there are no licences, settings give no ports, nothing is built.
struct Seams {
  // The nodes on the private network (the overlay's onTheNetwork) and its naming.
  std::set<std::string> OnTheNetwork;
  std::string Suffix;
  std::string VeskRange;
  // namesInTheVesk: name → address.
  std::map<std::string, std::string> Names;
  // Why each node off the private network is off it (catalogue::World::OffNetwork).
  std::shared_ptr<const std::map<std::string, std::string>> OffNetwork;
  // The artifact store's address as a node reaches it.
  std::function<std::string(const std::string& node)> ArtifactStore;
  std::set<std::string> Built;
  // licencesFor: the licence records by provision, and which licence each module on the node uses.
  std::function<Result<std::pair<std::map<std::string, std::vector<catalogue::Record>>,
                                 std::map<std::string, std::map<std::string, catalogue::Record>>>>(
      const Context&, const std::string& node)>
      Licences;
  // keyFor and managerPublicKeyFor of a licence need.
  std::function<Result<std::string>(const Context&, const std::string& licence, const std::string& node,
                                    const std::string& module)>
      KeyFor;
  std::function<Result<std::string>(const Context&, const std::string& licence, const std::string& node,
                                    const std::string& module)>
      ManagerPublicKeyFor;
  // composeBusUsers of the modules on a node.
  std::function<Result<std::string>(const Context&, const std::vector<catalogue::SharedManifest>&)> BusUsers;
  // The firewall's GivenPorts: the machine ports a module's settings layers give it.
  std::function<Result<std::map<int64_t, int64_t>>(const std::vector<catalogue::Layer>&, const catalogue::Manifest&)>
      GivenPorts;
  // The firewall's rules and the adoption envelope's pieces, handed to composition.
  catalogue::FirewallRules Firewall;
  catalogue::AdoptionEnvelope Adoption;
  // The resource generators.
  std::function<Result<planning::Generators>(const Context&)> MakeGenerators;
  // Nodes already resolved against nothing of the rest of the vesk (finding who is on the
  // private network does that), by name: planning's first pass takes them as they are.
  std::map<std::string, std::expected<catalogue::Resolution, catalogue::Refusal>> Unchecked;
};

// What planning one node gives: its settings layers by module and its resolution.
struct Plan {
  catalogue::SettingsBy Settings;
  catalogue::Resolution Resolution;
};

// An adopted node's adoption envelope.
struct Adoption {
  std::vector<std::string> Taken;
  std::map<std::string, std::vector<std::string>> Untaken;
  bool operator==(const Adoption&) const = default;
};

// What a node would be sent: its composed resources and, for an adopted node, the envelope.
struct Declaration {
  std::vector<catalogue::Json> Resources;
  std::optional<planning::Adoption> Adoption;
  // Set when it was composed with the vesk's names marked (catalogue::NamesIn::Marked): each
  // container's hosts then holds catalogue::NamesMark() where the names go, and these are the
  // entries (NamesEntries) that DeclarationBody and DeclarationDigest write in its place.
  std::shared_ptr<const std::string> Names;
  bool operator==(const Declaration&) const = default;
};

// The declaration document: keys sorted, "declaration" 1, "resources", "adoption" when present,
// "owns_nothing" true when there are no resources. Compact, or indented two spaces per level.
std::string DeclarationBody(const Declaration& d, bool indented = false);
// The hosts entries of the vesk's names as the compact document writes them: each
// "name:address" as a JSON string, separated by commas.
std::string NamesEntries(const std::map<std::string, std::string>& names);
// The digest of the declaration's compact document (DigestOf its DeclarationBody), hashed as it
// is written rather than written first.
std::string DeclarationDigest(const Declaration& d);

// How the node's certificate came out.
struct Certified {
  std::string Certificate;
  std::string Authority;
};

// The stores planning reads beyond the snapshot, and where it writes while choosing.
struct StoresAccess {
  inventory::Inventory* Inventory = nullptr;
  // Opens the identity store on first use.
  std::function<Result<identity::Identity*>(const Context&)> Identity;
  // Never write: nothing is chosen or made, not even the pair credentials planning makes, and
  // what only a push would make is told as missing (Composition::Missing) instead. What reads
  // the vesk without acting on it (status, the board, the API's reads) plans this way.
  bool ReadOnly = false;
};

// What one node's declaration is composed from.
struct Composition {
  catalogue::Resolution Resolution;  // with every credential's sealed value
  catalogue::Rendering With;
  std::shared_ptr<const std::string> Entries;  // NamesEntries(With.Names)
  // Composed without choosing: what the node's next push would make that is not there yet (a
  // machine port, a module's secret, a pair credential), one sentence each. The declaration
  // composed without them is then not what a push would send.
  std::vector<std::string> Missing;
};
// The declaration composed from it, with the adoption envelope on an adopted node. Reads nothing
// but its inputs.
Result<Declaration> DeclarationOf(const Composition& c, catalogue::NamesIn names);

class Planner {
 public:
  // Reads the snapshot of the vesk for one command.
  static Result<std::unique_ptr<Planner>> Open(const Context& ctx, StoresAccess stores, Seams seams = {});
  Planner(StoresAccess stores, std::shared_ptr<Snapshot> snapshot, Seams seams);
  ~Planner();

  Snapshot& snapshot() { return *snap_; }

  // The node's settings by module and its resolution; the node's pair credentials are made when
  // missing. Remembered for the rest of the command.
  Result<Plan> planFor(const Context& ctx, const std::string& node);
  // planFor without the copy: the plan as remembered, good until the next plan that chooses a
  // machine port (which forgets every plan).
  Result<const Plan*> planned(const Context& ctx, const std::string& node);
  // Plans every node of the list not planned yet, as planFor would one after another, with the
  // resolutions themselves spread over the machine's cores.
  void planAhead(const Context& ctx, const std::vector<std::string>& nodes);
  // What the rest of the vesk looks like from a node: every other node resolved twice, first
  // to find who offers what and holds which seat, then against that.
  Result<catalogue::World> theRestOfTheVesk(const Context& ctx, const std::string& exclude);
  // Every node on the private network, by name, with its name inside the vesk.
  const std::map<std::string, std::string>& whereEveryoneIs() const { return where_; }
  // Why each node off the private network is off it, as every plan of the command is told.
  const std::shared_ptr<const std::map<std::string, std::string>>& offTheNetwork() const { return seams_.OffNetwork; }

  // What the module on the node serves for the provision, settled against its settings.
  Result<catalogue::Values> servedOnNode(const std::string& node, const std::string& provision,
                                         const catalogue::Manifest& manifest) const;
  // The module's machine ports on the node with what its settings give, and its settings.
  std::pair<std::map<int64_t, int64_t>, std::vector<catalogue::Layer>> portsGivenOn(
      const std::string& node, const catalogue::Manifest& manifest) const;
  // The module's assigned machine ports on the node, wanted → machine.
  std::map<int64_t, int64_t> portsOn(const std::string& node, const std::string& module) const;
  // What this node, as provider, grants its consumers.
  Result<std::vector<catalogue::Grant>> grantsFor(const Context& ctx, const std::string& node);
  // The node's certificate for its name inside the vesk, and the authority's.
  Result<Certified> certificateFor(const Context& ctx, const std::string& node);
  // The routed names of the vesk, lower-cased, → the overlay address of the node serving them.
  Result<std::map<std::string, std::string>> routeNamesInTheVesk(const Context& ctx);
  // The machine ports of vesk-wide seats' holders as this node sees them.
  std::map<std::string, std::map<int64_t, int64_t>> seatsOn(const std::string& node,
                                                            const std::vector<catalogue::SharedManifest>& modules,
                                                            bool adopted, const std::set<std::string>& taken) const;

  // Everything composition needs beyond the resolution. With choosing on, missing machine
  // ports are assigned and missing module secrets made; off, only what exists is read.
  Result<catalogue::Rendering> renderingFor(const Context& ctx, const std::string& node,
                                            const catalogue::SettingsBy& settings, const Generators& generators,
                                            bool choosing, const catalogue::Resolution& resolution);
  // renderingFor, composition and the adoption envelope.
  Result<Declaration> declarationWith(const Context& ctx, const std::string& node,
                                      const catalogue::SettingsBy& settings, const Generators& generators,
                                      bool choosing, const catalogue::Resolution& resolution,
                                      catalogue::NamesIn names = catalogue::NamesIn::Listed);
  // Everything declarationWith composes from, gathered: the rendering, and the resolution with
  // every credential's sealed value. Composing it (DeclarationOf) needs nothing more of the
  // planner, so it may run on another thread while the planner gathers the next node.
  Result<Composition> compositionFor(const Context& ctx, const std::string& node, const catalogue::SettingsBy& settings,
                                     const Generators& generators, bool choosing,
                                     const catalogue::Resolution& resolution);
  // declarationWith with the control plane's generators, choosing.
  Result<Declaration> declarationFor(const Context& ctx, const std::string& node, const catalogue::SettingsBy& settings,
                                     const catalogue::Resolution& resolution);

 private:
  struct Shared;
  Status ensureShared();
  Result<catalogue::World> worldFor(const Context& ctx, const std::string& exclude, bool whole);
  Result<Plan> planAnew(const Context& ctx, const std::string& node);
  struct Gathered;
  Result<Gathered> gather(const Context& ctx, const std::string& node);
  Result<Plan> planResolved(const Context& ctx, const std::string& node,
                            std::expected<catalogue::Resolution, catalogue::Refusal> resolved);
  // The node's credential for the need, made when missing or no longer sealed to both ends'
  // keys. Unless sealed is asked for, one on record whose sealed value was not read yet is
  // answered with "" (composing reads it). A planner that never writes answers nothing where
  // it would make one, and fails where making one would fail.
  Result<std::optional<std::string>> pairFor(const Context& ctx, const catalogue::Needed& need, const std::string& node,
                                             bool sealed = false);
  Result<catalogue::Rendering> renderingWith(const Context& ctx, const std::string& node,
                                             const catalogue::SettingsBy& settings, const Generators& generators,
                                             bool choosing, const catalogue::Resolution& resolution,
                                             std::vector<std::string>* missing);
  Result<int64_t> portFor(const Context& ctx, const std::string& node, const std::string& module, int64_t wanted,
                          bool fixed);
  Result<std::string> ownSecretFor(const Context& ctx, const std::string& node, const std::string& module,
                                   const std::string& name);
  void portsChanged(const std::string& node);
  // The modules of the node's first pass over the rest of the vesk; nullptr when it has none.
  Result<const std::vector<catalogue::SharedManifest>*> firstPassModules(const std::string& node);

  StoresAccess stores_;
  std::shared_ptr<Snapshot> snap_;
  Seams seams_;
  catalogue::Catalogue catalogue_;
  std::unique_ptr<Shared> shared_;
  std::map<std::string, Result<Plan>> plans_;
  // Each planned node's contributions (catalogue::contributions of its plan), made on first asking.
  using Contributed = std::map<std::string, std::vector<catalogue::Contribution>>;
  std::map<std::string, Result<Contributed>> contributed_;
  Result<const Contributed*> contributedBy(const std::string& node, const Plan& plan);
  std::optional<Result<std::map<std::string, std::string>>> routeNames_;
  std::map<std::string, std::string> where_;
  std::optional<Generators> generators_;
  // What renderingFor gives every node alike: the vesk's addresses, names, machines and accounts.
  struct VeskWide {
    catalogue::Shared<std::vector<std::string>> Vesk;
    catalogue::Shared<std::map<std::string, std::string>> Names, Machines, Accounts;
    std::shared_ptr<const std::string> Entries;  // NamesEntries(Names), once a digest asks for it
    std::shared_ptr<const void> Same;            // Rendering::Same of every rendering given these
  };
  std::optional<VeskWide> veskWide_;
};

// The lines `plan` prints under a module for what it listens on.
std::vector<std::string> listensLines(const catalogue::Manifest& m);
// How `plan --files` names a resource: its id and path, and where it is written into.
std::string shownAs(const catalogue::Json& resource);

}  // namespace vesk::planning
