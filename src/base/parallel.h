// Work spread over the machine's cores.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk {

// Calls work(i) for every i below n, on as many threads as the machine has cores (no more than
// n), and returns when every call has returned. The calls share nothing but what work shares, so
// work must only read what another call may read at the same time. If a call throws, the calls
// not yet begun are skipped and the first exception is thrown here.
void forEachIndex(std::size_t n, const std::function<void(std::size_t)>& work);

}  // namespace vesk
