// Session advisory locks on a dedicated connection, held until unlocked or until the lease of
// the connection ends (which releases every one, or closes the connection when it cannot).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "store/pg.h"

namespace vesk::store {

// Takes the lock `key` on c, waiting for as long as another session holds it.
Status advisoryLock(const Context& ctx, Conn& c, int64_t key);
// Takes the lock `key` on c if no other session holds it; whether it was taken.
Result<bool> tryAdvisoryLock(const Context& ctx, Conn& c, int64_t key);
// Releases the lock `key` on c, with a context that ignores cancellation.
Status advisoryUnlock(Conn& c, int64_t key);
// Releases every advisory lock of c's session. The connection stays marked as holding locks
// unless this succeeds.
Status advisoryUnlockAll(Conn& c);

}  // namespace vesk::store
