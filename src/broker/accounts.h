// The accounts of the current bus (RabbitMQ): which names may be accounts, and the configure,
// write and read regular expressions that scope each kind of account. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::broker {

// A RabbitMQ account name part: "^[a-z0-9][a-z0-9-]{0,62}$".
bool safeName(std::string_view name);

// x with every regular-expression metacharacter escaped by a backslash.
std::string esc(std::string_view x);

// A permission body: three regular expressions.
struct Scope {
  std::string Configure;
  std::string Write;
  std::string Read;

  bool operator==(const Scope&) const = default;
};

// The permissions of a node's account: its own queue, and writing to the vesk exchange.
Scope NodePermissions(const std::string& node);
// The permissions of a build machine's account.
Scope BuilderPermissions();
// The permissions of a module runtime's account: its event queue and tool queues, the rpc
// exchange, and the events exchange for writing when it emits and for reading when it consumes.
Scope ModulePermissions(const std::string& node, const std::string& module, bool emits, bool consumes);

// The account of a module runtime: node "-" module, each part and the whole checked.
Result<std::string> ModuleAccount(const std::string& node, const std::string& module);
// A node's (or a build machine's) account name, checked.
Status CheckAccountName(const std::string& name);

}  // namespace vesk::broker
