// The node's firewall, derived from what its modules listen on: where each port may be reached
// from ("expose"), which machine port a published port is moved to ("ports"), one rule per
// port and protocol opened as widely as its widest asker needs, and the nftables rule set that
// replaces the node's previous one. Everything here is pure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "catalogue/manifest.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"
#include "catalogue/settings.h"

namespace vesk::catalogue {

// A generator that also opens ports on the nodes it serves (the private network does).
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual Result<std::vector<Listening>> Listens(std::string_view node) const = 0;
};

// One opening: the machine port, its protocol, where it may be reached from, and every module
// that asked with its reason (Why runs parallel to Because; "" where a listening gave none).
struct Rule {
  int64_t Port = 0;
  std::string Protocol;
  std::string From;
  std::vector<std::string> Because;
  std::vector<std::string> Why;
  bool operator==(const Rule&) const = default;
};

// The node's rules, one per (port, protocol), by port, then protocol.
struct Rules {
  std::vector<Rule> List;
};

// Port → source.
using ExposureMap = std::map<int64_t, std::string>;

// The "expose" key of the module's layers on this node: port → "machine", "vesk" or "anywhere";
// empty when no layer sets it. Refuses a value that is not a map, a key that is not a port or
// names a port the module does not listen on, and a source that is none of the three.
Result<ExposureMap> Exposure(const std::vector<Layer>& layers, const Manifest& manifest);

// The "ports" key of the module's layers on this node: a port its containers publish (either
// end of a publishing) → the machine port it is moved to, keyed by the end(s) the module
// listens on; empty when no layer sets it. Refuses the key on the vesk-wide layer, ports no
// container publishes, ambiguous publishings, values that are not ports, port 22, and two ports
// moved onto one machine port.
Result<PortMap> GivenPorts(const std::vector<Layer>& layers, const Manifest& manifest);

// The rules of every module of the resolution: what each listens on (with what a port-opening
// generator adds), at its machine ports, from its exposures.
Result<std::vector<Rule>> FilteringRules(const std::map<std::string, std::shared_ptr<const Generator>>& generators,
                                         const std::map<std::string, PortMap>& ports,
                                         const std::map<std::string, ExposureMap>& exposures,
                                         const Resolution& resolution);

// FilteringRules with the exposures read from the rendering's settings layers.
Result<std::vector<Rule>> RulesOf(const Resolution& resolution, const Rendering& rendering);

// One rule per (port, protocol): each keeps the widest source of its askers and names them all.
std::vector<Rule> widest(const std::vector<Rule>& rules);

// The addresses split into IPv4 and IPv6 (an address containing ":"), order kept.
std::pair<std::vector<std::string>, std::vector<std::string>> byFamily(const std::vector<std::string>& addresses);

// The complete nftables rule set: ssh from the vesk (and from anywhere when the node faces
// outside or knows no vesk address), the foundation ports, and the rules, in table inet vesk,
// which loading the file replaces. No text from a manifest becomes more than a comment line.
std::string AsNftables(const std::vector<Rule>& rules, const std::vector<std::string>& vesk, bool outward,
                       const std::vector<int64_t>& foundation);

// The firewall as composition reaches it.
FirewallRules Firewall();

}  // namespace vesk::catalogue
