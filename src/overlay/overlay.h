// The private network: who peers with whom (the peer graph), the WireGuard configuration each
// node is given, the resources that carry it, and the generator composition asks for them.
// Everything here is pure: no store, no clock, no environment (except Suffix and Range, which
// read the settings of the environment and say so).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/firewall.h"
#include "catalogue/json.h"
#include "catalogue/rendering.h"

namespace vesk::overlay {

inline const Error ErrNoHub = Error::fixed("this vesk has no hub, so there is no path between sites");

// Where the node agent keeps the node's overlay private key unless a generator is told otherwise.
inline constexpr std::string_view DefaultKeyPath = "/var/lib/vesk-host/overlay.key";

// A peer of a tunnel the hub took over, not (yet) a node of the vesk.
struct Carried {
  std::string Key;
  std::string Address;  // a host address, IPv4 or IPv6
  bool operator==(const Carried&) const = default;
};

// The tunnel a node takes over.
struct TakeOver {
  std::string Interface;
  std::string Unit;
  std::string Config;
  int64_t MTU = 0;
  int64_t Port = 0;
  bool operator==(const TakeOver&) const = default;
};

// One node as the private network sees it.
struct Node {
  std::string Name;
  std::string Key;       // its WireGuard public key
  std::string Endpoint;  // host:port where it can be dialled; blank for nowhere
  std::string Site;      // where it physically is; empty when it roams
  bool Hub = false;
  std::string Address;                    // its host address on the overlay, no prefix
  std::vector<overlay::Carried> Carried;  // only ever given to the hub
  std::optional<TakeOver> TakesOver;
};

// One peer in a node's configuration.
struct Peer {
  std::string Name;
  std::string Key;
  std::string Endpoint;
  std::string Allowed;  // the allowed-IPs text
  bool Keepalive = false;
  std::string Why;
  bool operator==(const Peer&) const = default;
};

// Node name → its peers, sorted by name.
using Graph = std::map<std::string, std::vector<Peer>>;

// The address with "/128" when it is IPv6 (contains ":"), else "/32".
std::string HostPrefix(std::string_view address);

// Node name → why it was left off the private network.
using LeftOff = std::map<std::string, std::string>;

// The peer graph of the nodes in the overlay range. Nodes without a key or an address are left
// out; the hub is the last node marked hub. Fails with ErrNoHub when no usable node is the hub,
// when the hub cannot be dialled, and when the range is not an IPv4 range. A node whose values
// cannot be used (a key that is not a WireGuard public key, an address outside the range, a
// value that cannot be written into a configuration line as it is) is left off, with the reason
// in leftOff when it is given, and the others are peered without it; when that node is the hub,
// every node is left off. A carried peer whose key or address cannot be used is not carried.
Result<Graph> Compute(const std::vector<Node>& nodes, std::string_view range, overlay::LeftOff* leftOff = nullptr);

// The WireGuard configuration of the node with these peers; the key path is where the node's
// private key is read from at start ("" for DefaultKeyPath).
std::string config(const std::vector<Peer>& peers, std::string_view keyPath, const Node& node);

// The document {"declaration": 1, "resources": [...]} that puts the configuration on the node:
// the tools package, the configuration file and the service. A node without an address fails.
Result<std::string> Declaration(const std::vector<Peer>& peers, std::string_view keyPath, const Node& node);

// The computed network: its nodes, its graph, where nodes keep their keys and the artifact store
// their container runtime must trust. Composition asks it for a node's resources, and the
// firewall for what a node must accept the network on.
class Generator : public catalogue::Generator, public catalogue::PortOpener {
 public:
  Generator() = default;
  Generator(std::vector<Node> nodes, Graph graph, std::string keyPath, overlay::LeftOff leftOff = {});

  const std::vector<Node>& Nodes() const { return nodes_; }
  const overlay::Graph& Graph() const { return graph_; }
  // The nodes left off the network, and why.
  const overlay::LeftOff& LeftOff() const { return leftOff_; }
  // The node's overlay resources, and the registry's trust when one is set; a node outside the
  // graph has none and is not present. A node left off fails with the reason: sent nothing of
  // the network, it would take down what it has.
  Result<catalogue::Generated> Resources(std::string_view node) const override;
  // The one port a dialable node must accept the network on (udp, from anywhere); none for a
  // node left off.
  Result<std::vector<catalogue::Listening>> Listens(std::string_view node) const override;
  // Sets the artifact store (host:port) whose registry every node trusts.
  void TrustRegistry(std::string hostPort) { registry_ = std::move(hostPort); }
  const std::string& Registry() const { return registry_; }

 private:
  const Node* find(std::string_view name) const;

  std::vector<Node> nodes_;
  overlay::Graph graph_;
  std::string keyPath_;
  std::string registry_;
  overlay::LeftOff leftOff_;
};

// Compute, and a generator keeping its inputs.
Result<Generator> From(std::vector<Node> nodes, std::string_view range, std::string keyPath);

// Checks of the values typed for a placement, which are later written into configuration lines
// as they are. Each returns one sentence naming the value and what is wrong with it.
// An endpoint: blank, or host:port with a host of letters, digits, ".", "-" (or an IPv6
// address in brackets) and a decimal port from 1 to 65535.
Status CheckEndpoint(std::string_view endpoint);
// A site: empty, or letters, digits, ".", "-" and "_".
Status CheckSite(std::string_view site);
// A node's name: letters, digits, ".", "-" and "_", starting with a letter or digit.
Status CheckName(std::string_view name);

// The suffix of names inside the vesk: VESK_INTERNAL_SUFFIX trimmed and without one leading
// ".", or "internal".
Result<std::string> Suffix();
// A WireGuard public key: the standard Base64 of 32 bytes, 44 characters.
Status CheckKey(std::string_view key);
// A range a machine reports (a found tunnel's): an IPv4 range inside within and no wider.
Status CheckReportedRange(std::string_view range, std::string_view within);
// An address a machine reports, with or without a prefix length: its host is inside range.
Status CheckReportedAddress(std::string_view address, std::string_view range);

// VESK_OVERLAY_CIDR trimmed, or "10.42.0.0/16"; it must be an IPv4 range.
Result<std::string> RangeSetting();
// Refuses a range the overlay cannot use: one that does not parse or is not IPv4.
Status CheckRange(std::string_view range);

}  // namespace vesk::overlay
