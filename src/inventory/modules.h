// Modules: each with its manifest as given, where it came from and whether what the vesk holds
// is still current, what the vesk holds for it, and what to do when it is upgraded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/manifest.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

inline const Error ErrNoSuchModule = Error::fixed("no module of that name");
inline const Error ErrStillAssigned = Error::fixed("that module is still assigned to nodes");
inline const Error ErrStillHolds = Error::fixed("the vesk still holds things for that module");

// Where a module came from. Columns that are NULL read as empty text.
struct Source {
  std::string Repository;  // a repository URL, a path on the forge holding the git seat, or empty
  std::string Seat;        // the seat the source lives on; empty for a URL
  std::string Path;        // the module's directory inside the repository; empty for the root
  std::string Ref;         // the branch followed
  std::string BuiltFrom;   // the commit the manifest was read at
  std::string Head;        // the newest commit the source is known to have

  // True when there is nothing to be behind (no repository, or no head known), otherwise
  // whether the module was built from the head.
  bool Current() const { return Repository.empty() || Head.empty() || BuiltFrom == Head; }
  bool operator==(const Source&) const = default;
};

// One module of the catalogue overview.
struct Entry {
  catalogue::Manifest Manifest;
  inventory::Source Source;     // empty for a module that comes with the control plane
  std::vector<std::string> On;  // the nodes it is assigned to, sorted
  bool Provided = false;        // it comes with the control plane
};

// What the vesk holds for a module.
struct Holdings {
  bool Vesk = false;                 // a settings layer for the whole vesk
  std::vector<std::string> Nodes;    // nodes with a settings layer of their own, by name
  std::vector<std::string> Secrets;  // "<secret> on <node>", by node, then secret
  std::vector<std::string> Ports;    // "<wanted> on <node>", by node, then wanted port

  bool Any() const { return Vesk || !Nodes.empty() || !Secrets.empty() || !Ports.empty(); }
  // One line per holding, each starting with two spaces: the whole vesk's settings, the nodes'
  // settings, the own secrets, the ports.
  std::vector<std::string> Lines() const;
  bool operator==(const Holdings&) const = default;
};

// What happens when a module is upgraded: recorded (the default), or rolled out, one machine
// after another or all together.
struct Upgrade {
  bool RollOut = false;
  bool Together = false;
  bool operator==(const Upgrade&) const = default;
};

// Stores the manifest under its module name. A new module gets the source as given (empty
// text as NULL) with its head at the commit it was built from. An existing one has its manifest
// and version replaced and keeps whatever of its source the new one leaves empty: the
// repository (and with it the path and seat), the ref and the commit; a new commit moves the
// head along with it.
Status RegisterModule(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest, const Source& source);

// Records that the module's source has the commit head, seen now. A missing module fails with
// ErrNoSuchModule.
Status SourceMoved(const Context& ctx, Inventory& inv, const std::string& module, const std::string& head);

// Where the module came from; ErrNoSuchModule when there is no such module.
Result<Source> SourceOf(const Context& ctx, Inventory& inv, const std::string& module);

// Every module whose source has a head other than the commit it was built from, with the
// sorted names of the nodes running it (empty when it runs nowhere).
Result<std::map<std::string, std::vector<std::string>>> Behind(const Context& ctx, Inventory& inv);

// Every module's manifest, by name.
Result<std::map<std::string, catalogue::Manifest>> Catalogue(const Context& ctx, Inventory& inv);

// Every module with its source and the nodes it is on, ordered by name.
Result<std::vector<Entry>> Catalogued(const Context& ctx, Inventory& inv);

// Inserts or replaces a module that comes with the control plane. Giving it the manifest it
// already has changes nothing.
Status Provide(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest);

// Whether the module comes with the control plane; ErrNoSuchModule when there is no such module.
Result<bool> Provided(const Context& ctx, Inventory& inv, const std::string& module);

// The names of the nodes the module is assigned to, sorted.
Result<std::vector<std::string>> Running(const Context& ctx, Inventory& inv, const std::string& module);

// The module's upgrade policy; the default for a module that does not exist.
Result<Upgrade> UpgradeOf(const Context& ctx, Inventory& inv, const std::string& module);
// Sets the module's upgrade policy; a missing module fails with
// "this vesk holds no module called <module>".
Status SetUpgradeOf(const Context& ctx, Inventory& inv, const std::string& module, const Upgrade& upgrade);

// What the vesk holds for the module: settings layers, its own secrets and its ports (pair
// credentials are not counted).
Result<Holdings> HeldFor(const Context& ctx, Inventory& inv, const std::string& module);

// Removes the module. Refused for a module that does not exist (ErrNoSuchModule), one that
// comes with the control plane, one still assigned (ErrStillAssigned, naming the nodes) and
// one the vesk still holds things for (ErrStillHolds, listing them).
Status ForgetModule(const Context& ctx, Inventory& inv, const std::string& module);

// Removes the module together with everything the vesk holds for it, and returns what went.
// Refused as ForgetModule is, except for the holdings.
Result<Holdings> DiscardModule(const Context& ctx, Inventory& inv, const std::string& module);

}  // namespace vesk::inventory
