// Node records: the machines the vesk knows, what each said it can do and owns, its keys and
// its place on the overlay network.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrNameTaken = Error::fixed("a node of that name already exists");
inline const Error ErrNoSuchNode = Error::fixed("no node of that name");

// One node record as read.
struct Node {
  std::string ID;
  std::string Name;
  TimePoint Created{};
  std::optional<TimePoint> LastSeen;  // nothing when the node never spoke
  bool Adopted = false;
  std::optional<TimePoint> AdoptedSince;
  std::string Account;
  std::string AccountHome;

  // The operator account's home: AccountHome when set; empty without an account; /root for
  // root; /home/<account> otherwise.
  std::string Home() const;
  // How long the node has been silent at now, or nothing when it never spoke.
  std::optional<Duration> Silent(TimePoint now) const;
};

// How a person is told when a node was last heard from, at now: "never spoken"; "here" up to
// 180 seconds; then "out of touch " and a rough age in whole minutes ("42m") under an hour,
// whole hours ("47h") under 48 hours, and whole days ("2d") after. Ages count whole seconds.
std::string HeardFrom(std::optional<TimePoint> lastSeen, TimePoint now);

// One entry of a node's capability profile.
struct Capability {
  std::string Name;
  bool Present = false;
  std::string Detail;
};

// The resources a node last said it owns, and when that arrived.
struct OwnedList {
  std::vector<std::string> IDs;
  TimePoint Reported{};
};

// A node's place on the overlay network; columns that are NULL read as empty text.
struct Overlay {
  std::string Node;  // the node's id
  std::string Name;
  std::string Key;
  std::string Endpoint;
  std::string Site;
  bool Hub = false;
  std::string Address;  // without its prefix length

  // Whether the node can be dialled: its endpoint is not blank.
  bool Reachable() const;
};

// Adds a node record named name (trimmed), adopted since now when adopted is true. A name in
// use fails with ErrNameTaken; an empty one with "a node needs a name: ...".
Result<Node> AddNodeAs(const Context& ctx, Inventory& inv, std::string_view name, bool adopted);
Result<Node> AddNode(const Context& ctx, Inventory& inv, std::string_view name);

// Every node, ordered by when it was created, then by name.
Result<std::vector<Node>> Nodes(const Context& ctx, Inventory& inv);
// The node named name, or ErrNoSuchNode (with the name after it).
Result<Node> NodeByName(const Context& ctx, Inventory& inv, const std::string& name);

// Sets the operator account and its home (empty: derived from the account).
Status SetAccount(const Context& ctx, Inventory& inv, const std::string& name, const std::string& account,
                  const std::string& home);

// Sets the domain the node's routed names are composed under (trimmed; empty takes it away).
Status SetPublicDomain(const Context& ctx, Inventory& inv, const std::string& name, std::string_view domain);
// The node's public domain, empty when it has none.
Result<std::string> PublicDomainOf(const Context& ctx, Inventory& inv, const std::string& name);

// Marks the node as heard from now.
Status Seen(const Context& ctx, Inventory& inv, const std::string& nodeID);

// Stores the profile a node sent (a JSON object, as text) and marks it heard from.
Status RecordProfile(const Context& ctx, Inventory& inv, const std::string& nodeID, std::string_view profile);
// The capabilities of the node's profile; nothing when it never sent one, or sent one without
// a capability list.
Result<std::optional<std::vector<Capability>>> Profile(const Context& ctx, Inventory& inv, const std::string& name);
// The capabilities of a profile as stored (its JSON text) for the node called name; nothing when
// it has no capability list.
Result<std::optional<std::vector<Capability>>> CapabilitiesIn(const std::string& name, const std::string& profile);
// The names of the capabilities the node has present.
Result<std::set<std::string>> ProfileOf(const Context& ctx, Inventory& inv, const std::string& name);

// Stores the list of resources the node owns, when it arrived, and marks it heard from.
Status RecordOwned(const Context& ctx, Inventory& inv, const std::string& nodeID,
                   const std::vector<std::string>& owned);
// What the node last said it owns; nothing when it never said. A node id matching no node
// fails with ErrNoSuchNode.
Result<std::optional<OwnedList>> Owned(const Context& ctx, Inventory& inv, const std::string& nodeID);

// Records the public key the node's secrets are sealed to; an empty key changes nothing.
Status RecordSealingKey(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& key);
// The node's sealing key, empty when none is recorded.
Result<std::string> SealingKeyOf(const Context& ctx, Inventory& inv, const std::string& name);

// Records the node's overlay key; a blank one fails.
Status RecordOverlayKey(const Context& ctx, Inventory& inv, const std::string& nodeID, std::string_view key);
// Every node's place on the overlay network, ordered by name.
Result<std::vector<Overlay>> Overlays(const Context& ctx, Inventory& inv);
// Says where a node is: an empty endpoint or site is stored as none, a blank address as none.
Status SetPlace(const Context& ctx, Inventory& inv, const std::string& name, const std::string& endpoint,
                const std::string& site, bool hub, const std::string& address);

namespace detail {

// What a node owns as the JSON list it is stored as; an id that is not UTF-8 text is refused.
Result<std::string> ownedList(const std::vector<std::string>& owned);

}  // namespace detail

}  // namespace vesk::inventory
