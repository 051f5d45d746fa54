// Found tunnels and carried peers: the WireGuard tunnel an adopted machine already ran, its
// peers, the machine's account of carrying it, and the names an operator gives those peers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrNoTunnel = Error::fixed("that node presented no tunnel");
inline const Error ErrStaleRekey =
    Error::fixed("the rekey names a previous overlay key that is not the node's current one");

// One peer of a found tunnel: its key and the address the tunnel routed to it ("public_key",
// "address"). Read back, the address is a host address without prefix length.
struct TunnelPeer {
  std::string PublicKey;
  std::string Address;
  bool operator==(const TunnelPeer&) const = default;
};

// The tunnel a node found ("interface", "unit", "config", "port", "mtu", "address", "range",
// "public_key", "peers", "at").
struct Tunnel {
  std::string Interface;
  std::string Unit;    // the systemd unit that ran it
  std::string Config;  // its configuration file
  int64_t Port = 0;
  int64_t MTU = 0;      // left out of the JSON when zero
  std::string Address;  // the node's address with its prefix length
  std::string Range;    // the tunnel's network
  std::string PublicKey;
  std::vector<TunnelPeer> Peers;  // left out of the JSON when empty
  std::optional<TimePoint> At;    // when it was recorded
  bool operator==(const Tunnel&) const = default;
};

// A node's account of carrying its found tunnel ("interface", "port", "range", "peers",
// "state", "note", "kept", "at").
struct Carried {
  std::string Interface;
  int64_t Port = 0;
  std::string Range;
  int64_t Peers = 0;  // how many peers are carried
  std::string State;  // "taken", "down", or anything else for not taken over
  std::string Note;   // left out of the JSON when empty
  std::string Kept;   // where the found configuration's original was kept; left out when empty
  std::optional<TimePoint> At;
  bool operator==(const Carried&) const = default;
};

// A tunnel taken over by the node that found it, and whether that node is adopted.
struct FoundTunnel {
  inventory::Tunnel Tunnel;
  bool NodeAdopted = false;
};

// A peer the hub carries until it enrols.
struct CarriedPeer {
  std::string PublicKey;
  std::string Address;     // host address
  std::string EnrolledAs;  // the node whose overlay key is this key, empty if none
  std::string Named;       // the operator's name for it, empty if none
  bool operator==(const CarriedPeer&) const = default;
};

// The hub's found tunnel, when the hub has one.
struct Adopted {
  inventory::Tunnel Tunnel;  // with its peers
  std::string Hub;           // empty when no hub has a tunnel
  bool TakenOver = false;    // the hub's overlay key is the tunnel's key
};

// The tunnel as JSON, with or without its peers.
std::string TunnelJSON(const Tunnel& t, bool withPeers = true);
Result<Tunnel> ReadTunnel(std::string_view json);
std::string CarriedJSON(const Carried& c);
Result<Carried> ReadCarried(std::string_view json);

// Records the tunnel the node found, replacing the one recorded and all its peers, with "at" set
// to now. The interface and key must be given and the range and address must parse, and the
// address must not be another node's overlay address; a peer whose allowed text is not a single
// host is skipped, and one outside the network of the tunnel's own address is refused. Nothing
// is written when anything is refused.
Status RecordTunnel(const Context& ctx, Inventory& inv, const std::string& nodeID, const Tunnel& tunnel);

// The node's tunnel with its peers ordered by address; ErrNoSuchNode, or ErrNoTunnel when it
// presented none.
Result<Tunnel> TunnelOf(const Context& ctx, Inventory& inv, const std::string& name);

// The hub's tunnel, when the hub found one; an empty Adopted otherwise.
Result<Adopted> AdoptedTunnel(const Context& ctx, Inventory& inv);

// Every tunnel taken over (its node's overlay key is the tunnel's key), by node name, without
// peers.
Result<std::map<std::string, FoundTunnel>> Tunnels(const Context& ctx, Inventory& inv);

// The peers of the hub's taken-over tunnel, ordered by address; none when the hub's overlay key
// is not its tunnel's.
Result<std::vector<CarriedPeer>> CarriedPeers(const Context& ctx, Inventory& inv);

// Gives the carried peer at address the machine name an operator states for it. Refused when
// another carried peer has that name, no carried peer has that address, the peer enrolled, or a
// node has that name.
Status NamePeer(const Context& ctx, Inventory& inv, const std::string& address, const std::string& name);

// A node taking a tunnel over after it enrolled: key must be the tunnel's key and previous the
// node's current overlay key (ErrStaleRekey otherwise; an empty previous matches only a node
// without one). Records the key and the tunnel and, on the hub, the tunnel's address as the
// node's overlay address, all at once.
Status Rekey(const Context& ctx, Inventory& inv, const std::string& nodeID, const std::string& previous,
             const std::string& key, const Tunnel& tunnel);

// Stores the node's account of carrying its tunnel, with "at" set to now.
Status RecordCarriedTunnel(const Context& ctx, Inventory& inv, const std::string& nodeID, const Carried& carried);

// The node's last account of carrying its tunnel, nothing when it gave none; ErrNoSuchNode.
Result<std::optional<Carried>> CarriedTunnelOf(const Context& ctx, Inventory& inv, const std::string& name);

}  // namespace vesk::inventory
