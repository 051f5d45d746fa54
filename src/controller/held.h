// The contexts this process holds, in the order `migrate` and the usage text walk them.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace vesk::controller {

struct Held {
  std::string name;
  Result<std::vector<store::Migration>> (*migrations)();
};

const std::vector<Held>& held();

}  // namespace vesk::controller
