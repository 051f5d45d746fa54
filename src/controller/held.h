// The contexts this process holds, in the order `migrate` and the usage text walk them.
#pragma once

#include <string>
#include <vector>

namespace vesk::controller {

struct Held {
  std::string name;
};

const std::vector<Held>& held();

}  // namespace vesk::controller
