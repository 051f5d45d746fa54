// What composing one node's declaration takes besides its resolution, and what it gives: the
// rendering planning gathers, the grants a provider hands out, the contributions it receives,
// resource generators, and the places where the firewall and adoption plug in.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/json.h"
#include "catalogue/resolve.h"
#include "catalogue/settings.h"
#include "secrets/kept.h"

namespace vesk::catalogue {

// Machine ports by the port a module wanted: wanted port → machine port.
using PortMap = std::map<int64_t, int64_t>;

// A value that copies share until one of them is changed: what every rendering of one vesk
// holds alike (its names, addresses and accounts) is then held once, however many nodes are
// rendered. Reads as the value; edit() gives a value of its own to change.
template <class T>
class Shared {
 public:
  Shared() : v_(std::make_shared<T>()) {}
  Shared(T v) : v_(std::make_shared<T>(std::move(v))) {}  // NOLINT: a value is a shared value
  Shared(std::initializer_list<typename T::value_type> items) : Shared(T(items)) {}

  operator const T&() const { return *v_; }  // NOLINT: reads as the value
  const T& get() const { return *v_; }
  auto begin() const { return v_->begin(); }
  auto end() const { return v_->end(); }
  bool empty() const { return v_->empty(); }
  std::size_t size() const { return v_->size(); }
  T& edit() {
    if (v_.use_count() != 1) v_ = std::make_shared<T>(*v_);
    return *v_;
  }
  friend bool operator==(const Shared& a, const Shared& b) { return a.v_ == b.v_ || *a.v_ == *b.v_; }

 private:
  std::shared_ptr<T> v_;
};

// What a generator gives for a node: its resources, and whether the module is present there
// at all (a module that is not is left out of the node entirely).
struct Generated {
  std::vector<Json> Resources;
  bool Present = false;
};

// Computes a module's resources on the control plane instead of the manifest's "resources".
class Generator {
 public:
  virtual ~Generator() = default;
  virtual Result<Generated> Resources(std::string_view node) const = 0;
};

// A credential this node, as provider, hands to one consumer.
struct Grant {
  std::string Provision;
  std::string Consumer;      // the consumer node
  std::string From;          // the consumer module; empty when it contributes nothing
  catalogue::Values Values;  // what the consumer contributed, ports mapped to its machine
  std::string Local;         // the consumer's local name for the credential
  std::string Slug;          // the consumer module's slug
  std::string At;            // the consumer node's vesk name
  std::string Sealed;        // the provider's sealed copy of the credential

  bool operator==(const Grant&) const = default;
};

// One module's contribution to a provision, as the provider receives it ("from", "node", "at",
// "as", "secret", "values"; all but "from" and "values" left out when empty).
struct Contribution {
  std::string From;
  std::string Node;  // only for contributions from other nodes
  std::string At;
  std::string As;
  std::string Secret;
  catalogue::Values Values;

  bool operator==(const Contribution&) const = default;
};

// The node's firewall rules. The firewall defines them; composition only passes them along.
struct Rules;
struct Rendering;

// How composition reaches the firewall: the node's rules, and their nftables text given the
// overlay addresses, whether the node faces outside and the foundation ports. Unset until the
// firewall is built; a node that needs a rule set is then refused.
struct FirewallRules {
  std::function<Result<std::shared_ptr<const catalogue::Rules>>(const Resolution&, const Rendering&)> Compute;
  std::function<std::string(const catalogue::Rules&, const std::vector<std::string>& vesk, bool outward,
                            const std::vector<int64_t>& foundation)>
      AsNftables;
  explicit operator bool() const { return Compute && AsNftables; }
};

// How composition reaches adoption on an adopted node: the openings for the rules, the
// foundation and the ports the output publishes; and the guard resources for the output, its
// owners and the rules. Unset until adoption is built; an adopted node is then refused.
struct AdoptionEnvelope {
  std::function<Result<std::vector<Json>>(const catalogue::Rules&, const std::vector<int64_t>& foundation,
                                          const std::vector<Json>& output)>
      Openings;
  std::function<Result<std::vector<Json>>(const std::vector<Json>& output,
                                          const std::map<std::string, std::string>& owner, const catalogue::Rules&,
                                          const Resolution&, const Rendering&)>
      GuardResources;
  explicit operator bool() const { return Openings && GuardResources; }
};

// Everything composition needs beyond the resolution; planning fills it.
struct Rendering {
  std::string Certificate;  // the node's certificate, PEM; empty when none was issued
  std::string Authority;    // the vesk authority's certificate
  std::map<std::string, std::map<std::string, std::string>> Needed;  // module → own secret → sealed value
  Shared<std::vector<std::string>> Vesk;                // overlay addresses of the nodes on the private network
  std::string Suffix;                                   // the internal name suffix
  std::string BusUsers;                                 // the bus's user list, on the node that runs the bus
  std::string VeskRange;                                // the overlay range
  Shared<std::map<std::string, std::string>> Accounts;  // node → account
  std::optional<secrets::KeptExport> Kept;              // the operator-sealed export
  std::vector<int64_t> Foundation;                      // the broker's port when this node runs it
  Shared<std::map<std::string, std::string>> Names;     // every name of the vesk → address
  Shared<std::map<std::string, std::string>> Machines;  // the nodes' names → address
  SettingsBy Settings;                                  // module → its layers on this node
  std::map<std::string, std::shared_ptr<const Generator>> Generators;
  std::vector<Grant> Grants;
  std::map<std::string, PortMap> Ports;  // module → assigned machine ports
  bool Adopted = false;
  std::map<std::string, PortMap> Given;  // module → ports given by settings
  std::set<std::string> Taken;           // modules taken over on an adopted node
  std::map<std::string, PortMap> Seats;  // seat → machine ports of its holder here
  std::string ArtifactStore;             // the artifact store's address from this node, or empty
  std::set<std::string> Built;           // artifacts recorded as built
  std::string DataRoot;                  // root of module directories; empty means "/var/lib"

  FirewallRules Firewall;
  AdoptionEnvelope Adoption;

  // Set by a maker of many renderings that gives them all the same Names, Machines, Accounts
  // and Suffix: renderings whose Same is one and the same object promise equal values there,
  // which lets composition keep what it makes from them without comparing them.
  std::shared_ptr<const void> Same;
};

// A node's composed resources and the module owning each (by resource id).
struct Composed {
  std::vector<Json> Resources;
  std::map<std::string, std::string> Owner;
};

}  // namespace vesk::catalogue
