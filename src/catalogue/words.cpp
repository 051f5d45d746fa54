/*
 * Joins names into one readable phrase, sorting its own copy first so the caller's order has no
 * effect.
 */
#include "catalogue/words.h"

#include <algorithm>

#include "base/text.h"

namespace vesk::catalogue {

std::string listed(std::vector<std::string> items, bool quoted) {
  std::sort(items.begin(), items.end());
  if (items.empty()) return "nothing";
  if (quoted) {
    for (auto& item : items) item = quote(item);
  }
  std::string out = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) {
    // For three items, i = 1 adds ", " and i = 2 adds " or ".
    out += (i + 1 == items.size()) ? " or " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace vesk::catalogue
