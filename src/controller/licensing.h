// What licences give planning: the licence records of the vesk, which licence each module on a
// node uses, the key each holder is delivered and the manager's public key. The licences store
// is opened the first time planning asks, and read once for the rest of the command.
#pragma once

#include "controller/stores.h"
#include "planning/planner.h"

namespace vesk::controller {

// The provision that licences answer.
inline constexpr const char* kModelAccess = "model-access";

// Fills the licence members of seams from the stores, which must outlive the planner.
void licenceSeams(Stores& stores, planning::Seams& seams);

}  // namespace vesk::controller
