// The five-field cron expressions a container's "schedule" takes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vesk::catalogue {

// Whether s is a five-field cron expression (minute hour day-of-month month day-of-week), each
// field a comma-separated list of "*", a number or a range "A-B", optionally followed by "/step".
// The error says which field is wrong and why.
Status CheckCron(std::string_view s);

}  // namespace vesk::catalogue
