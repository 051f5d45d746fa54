// Times as the inventory's statements select them: extract(epoch from column)::text.
#pragma once

#include <optional>
#include <string>

#include "base/text.h"
#include "store/pg.h"

namespace vesk::inventory::detail {

// The time in the column, selected as its epoch in seconds; nothing when it is NULL or does
// not read as a number.
std::optional<TimePoint> epochAt(const store::Rows& rows, int row, int col);

// A time as a statement parameter: RFC 3339 in UTC, to the microsecond the store keeps.
std::string timeParam(TimePoint t);

}  // namespace vesk::inventory::detail
