// Pieces of resolution shared by its own source files; not for use elsewhere.
#pragma once

#include <string>
#include <vector>

#include "catalogue/resolve.h"

namespace vesk::catalogue::detail {

// What a module declares through its resources, as checkResources reads them: each "path",
// "unit", "name" and "package" of a resource that is not an access, a directory without a path
// at its placed path, directory references in paths filled, trailing "/" removed from paths.
std::vector<Catalogue::Declared> declarationsOf(const Manifest& m);

// One module of a node with what it declares.
struct Declaring {
  const Manifest* manifest;
  const std::vector<Catalogue::Declared>* declares;
};
// The problems checkResources reports for these modules, in this order.
std::vector<std::string> resourceProblems(const std::vector<Declaring>& modules);

}  // namespace vesk::catalogue::detail
