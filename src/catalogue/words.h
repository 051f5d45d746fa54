// How messages name what exists: a sorted list read as words.
#pragma once

#include <string>
#include <vector>

namespace vesk::catalogue {

// The items sorted and written as words: "nothing" when there are none, the one item, "a or b",
// or "a, b or c". With quoted set, each item is written in double quotes with escapes.
std::string listed(std::vector<std::string> items, bool quoted);

}  // namespace vesk::catalogue
