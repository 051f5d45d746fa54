// The vesk as one command sees it: every table planning reads, read once, in one read-only
// repeatable-read transaction, into in-memory indexes that every plan of the command shares.
// What planning itself writes while choosing (machine ports, module secrets, pair credentials)
// goes to the store first and is then recorded here, so a later plan of the same command sees it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/manifest.h"
#include "catalogue/resolve.h"
#include "catalogue/seats.h"
#include "catalogue/settings.h"
#include "inventory/inventory.h"

namespace vesk::planning {

// One node record, with what planning needs of its profile and overlay placement.
struct NodeRow {
  std::string ID;
  std::string Name;
  bool Adopted = false;
  std::string Account;
  std::string AccountHome;
  std::string PublicDomain;
  std::string SealingKey;      // empty when none is recorded
  std::string Site;            // empty when the node has none
  std::string OverlayAddress;  // without its prefix length; empty when none
  // The capabilities of its last profile, name → present; ProfileError when the profile
  // cannot be read.
  std::map<std::string, bool> Capabilities;
  std::optional<Error> ProfileError;
};

// One machine port assignment.
struct PortRow {
  int64_t Machine = 0;
  bool Fixed = false;
};

// One pair credential's row (the secret table). The sealed values are read only for the nodes
// a command composes (Snapshot::loadSealed); until then Sealed is false and they are empty.
struct PairRow {
  std::string ForConsumer;
  std::string ForProvider;
  // Whether it is sealed to the sealing keys both nodes have now.
  bool Fits = false;
  bool Sealed = true;
};

// The key of a pair credential: provision, consumer node, consumer module, provider node, local.
using PairKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// One module's own secret on a node; like a pair credential's, its sealed value is read only
// for the nodes a command composes (Snapshot::loadOwn), and Loaded says whether it was.
struct OwnRow {
  std::string Sealed;
  std::string NodeKey;
  std::string Origin;
  bool Loaded = true;
};

class Snapshot {
 public:
  Snapshot() = default;
  // A copy that the changes of a command can be recorded in, leaving the original as it was.
  Snapshot(const Snapshot& other);
  Snapshot& operator=(const Snapshot&) = delete;

  // Reads every table planning needs in one read-only repeatable-read transaction: a fixed
  // number of statements, whatever the size of the vesk.
  static Result<std::shared_ptr<Snapshot>> Read(const Context& ctx, inventory::Inventory& inv);

  // Every registered module's manifest, by name.
  const std::map<std::string, catalogue::Manifest>& catalogue() const { return catalogue_; }
  // The same manifests indexed for resolution, made once for every plan of the command.
  const catalogue::Catalogue& resolving() const { return resolving_; }
  // Every node record, ordered by name.
  const std::vector<NodeRow>& nodes() const { return nodes_; }
  // The node of that name, or nullptr.
  const NodeRow* node(const std::string& name) const;
  // The node of that name, or ErrNoSuchNode with the name.
  Result<const NodeRow*> mustNode(const std::string& name) const;
  // The modules assigned to the node, sorted.
  const std::vector<std::string>& assigned(const std::string& node) const;
  // The node's pins, provision → the node it gets it from.
  const std::map<std::string, std::string>& pins(const std::string& node) const;
  // The seat holdings recorded, ordered by seat.
  const std::vector<catalogue::Held>& holdings() const { return holdings_; }
  // The settings layers of the module on the node: the whole vesk's, then the node's.
  std::vector<catalogue::Layer> settingsFor(const std::string& node, const std::string& module) const;
  // The module's machine ports on the node, wanted → machine.
  std::map<int64_t, int64_t> portsOn(const std::string& node, const std::string& module) const;
  // Every port assignment on the node: module → wanted → row.
  const std::map<std::string, std::map<int64_t, PortRow>>& portsOfNode(const std::string& node) const;
  // The pair credential of the key, or nullptr.
  const PairRow* pair(const PairKey& key) const;
  // Every pair credential this node provides, ordered by provision, consumer, consumer module,
  // local.
  std::vector<std::pair<PairKey, const PairRow*>> pairsFrom(const std::string& provider) const;
  // The module's own secret on the node, or nullptr.
  const OwnRow* own(const std::string& node, const std::string& module, const std::string& name) const;
  // The modules taken on the node (adoption).
  const std::set<std::string>& taken(const std::string& node) const;
  // The seat registry in force for this command, read with the rest.
  const catalogue::SeatRegistry& seats() const { return *seats_; }
  std::shared_ptr<const catalogue::SeatRegistry> seatRegistry() const { return seats_; }

  // Reads the sealed values of the pair credentials the node consumes or provides, or of its
  // own module secrets. The first two nodes asked for are read one by one and then every
  // node's at once, so that a command composing the whole vesk sends a few statements, not one
  // per node. They are read after the snapshot: a credential gone since is forgotten (planning
  // then makes it again), one replaced since is taken as it is now.
  Status loadSealed(const Context& ctx, inventory::Inventory& inv, const std::string& node);
  Status loadOwn(const Context& ctx, inventory::Inventory& inv, const std::string& node);

  // Records what planning wrote to the store while choosing.
  void recordPort(const std::string& node, const std::string& module, int64_t wanted, PortRow row);
  void recordPair(const PairKey& key, PairRow row);
  void recordOwn(const std::string& node, const std::string& module, const std::string& name, OwnRow row);
  // Records the seat's holding as a command is about to write it (replacing the seat's holding
  // on record), so plans made from this snapshot see the vesk as it will be.
  void recordHolding(catalogue::Held held);

  // How many statements reading it took.
  int statements() const { return statements_; }

 private:
  std::map<std::string, catalogue::Manifest> catalogue_;
  catalogue::Catalogue resolving_;
  std::vector<NodeRow> nodes_;
  std::map<std::string, std::size_t, std::less<>> byName_;
  std::map<std::string, std::vector<std::string>> assigned_;
  std::map<std::string, std::map<std::string, std::string>> pins_;
  std::vector<catalogue::Held> holdings_;
  std::map<std::string, catalogue::Layer> veskLayers_;                              // module → layer
  std::map<std::pair<std::string, std::string>, catalogue::Layer> nodeLayers_;      // (node, module) → layer
  std::map<std::string, std::map<std::string, std::map<int64_t, PortRow>>> ports_;  // node → module → wanted
  std::map<PairKey, PairRow> pairs_;
  // The keys of pairs_ by provider; the pointers stay good while the entries are in pairs_.
  struct ByKey {
    bool operator()(const PairKey* a, const PairKey* b) const { return *a < *b; }
  };
  std::map<std::string, std::set<const PairKey*, ByKey>> pairsByProvider_;
  std::map<std::tuple<std::string, std::string, std::string>, OwnRow> own_;
  struct Loaded {
    bool all = false;
    std::set<std::string> nodes;
  };
  Loaded sealedLoaded_, ownLoaded_;
  std::map<std::string, std::set<std::string>> taken_;
  std::shared_ptr<const catalogue::SeatRegistry> seats_;
  int statements_ = 0;
};

}  // namespace vesk::planning
