// Looking up a node's id by its name, on the pool or inside a transaction.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace vesk::inventory::detail {

// The id of the node named name, or ErrNoSuchNode with the name after it.
Result<std::string> nodeID(const Context& ctx, store::Conn& c, const std::string& name);
Result<std::string> nodeID(const Context& ctx, store::Store& s, const std::string& name);

}  // namespace vesk::inventory::detail
