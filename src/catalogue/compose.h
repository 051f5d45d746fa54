// Composition of a node's declaration: from the node's resolution and the rendering planning
// gathered for it, the resources the node agent must hold and the module owning each. The vesk's
// own files for each module (firewall rule set, jails, certificate, the bus's users, sealed
// secrets and grants, bindings, received contributions, the operator's export) come first, then
// the module's own resources or a generator's, each settled against the module's settings and
// with every placeholder filled, then its roster files. Pure and deterministic: the same inputs
// give the same resources in the same order, and the inputs are never changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/json.h"
#include "catalogue/rendering.h"
#include "catalogue/resolve.h"
#include "catalogue/settings.h"

namespace vesk::catalogue {

// The longest consumer identity a backend keeps (an S3 access key).
inline constexpr std::size_t MaxIdentity = 20;

// "vesk_" + clean(node) + "_" + clean(module): lower-cased, every run of characters other than
// a–z, 0–9 and "_" made one "_", "_" trimmed at both ends. Pass the module's slug when it has one.
std::string ConsumerIdentity(std::string_view node, std::string_view module);
// Refuses an identity longer than MaxIdentity characters, naming a shorter slug or machine name
// as the way out.
Status CheckIdentity(std::string_view node, std::string_view module);

// How the vesk's names reach every container's hosts. Listed: one entry per name, as sent.
// Marked: one entry, NamesMark(), where those entries would be, which keeps a large vesk's
// containers small when only the declaration's digest is wanted (DeclarationDigest puts the
// names back as it goes).
enum class NamesIn { Listed, Marked };
// The entry that stands for the vesk's names: the same for the whole process, and drawn at
// random so that no real entry is ever equal to it.
const std::string& NamesMark();

// The node's resources and their owners. The first problem stops composition; nothing is
// partly returned.
Result<Composed> Compose(const Resolution& r, const Rendering& with, NamesIn names = NamesIn::Listed);
// Compose with the owner map given: the resources, with owner[id] set for every one of them.
Result<std::vector<Json>> compose(const Resolution& r, const Rendering& with, std::map<std::string, std::string>& owner,
                                  NamesIn names = NamesIn::Listed);

// Provision → what is contributed to it on this node: the grants of consumers that contribute
// (sorted by provision, consumer, module and local name), then the contributions of the node's
// own modules (by module name, requirement and local name), settled against their settings and
// completed by composeName. directories are the grant directories by provision.
Result<std::map<std::string, std::vector<Contribution>>> contributions(
    const Resolution& r, const SettingsBy& settings, const std::vector<Grant>& grants,
    const std::map<std::string, std::string>& directories);

// What one module contributes to one requirement: its values (an empty object when it only
// requires it, or contributes under several local names), or nothing when it does not
// contribute to it at all.
Result<std::optional<Values>> ContributionsFrom(const Resolution& r, std::string_view requirement,
                                                std::string_view module, const SettingsBy& settings);
// The same, from the node's contributions as contributions(r, settings, {}, {}) gave them.
std::optional<Values> ContributionsFrom(const std::map<std::string, std::vector<Contribution>>& given,
                                        const Resolution& r, std::string_view requirement, std::string_view module);

// What the first module of the node that serves the provision serves, at its machine ports and
// settled against its settings; nothing when no module here serves it.
Result<std::optional<Values>> servedOnThisMachine(const Resolution& r, std::string_view provision,
                                                  const Rendering& with);

// values with a numeric "port" moved to the machine port the module was assigned for it.
Values atMachinePort(const Values& values, std::string_view module, const std::map<std::string, PortMap>& ports);

// values with "name" and "internal-name" made from a "label" ("@" for the domain itself), unless
// they already have a name.
Values composeName(Values values, std::string_view publicDomain, std::string_view internalDomain);

}  // namespace vesk::catalogue
