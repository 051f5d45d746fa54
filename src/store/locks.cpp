/*
 * Takes and releases PostgreSQL session advisory locks, one query each, with c.holdsLocks
 * recording that the session may hold some.
 */
#include "store/locks.h"

#include <string>

namespace vesk::store {

using namespace std::chrono_literals;

Status advisoryLock(const Context& ctx, Conn& c, int64_t key) {
  // Marked before the query goes out: if the call fails after the server granted the lock, the
  // connection still counts as holding it.
  c.holdsLocks = true;
  VESK_TRY(c.q(ctx, "select pg_advisory_lock($1)", std::to_string(key)));
  return {};
}

Result<bool> tryAdvisoryLock(const Context& ctx, Conn& c, int64_t key) {
  c.holdsLocks = true;
  VESK_ASSIGN_OR_RETURN(Rows r, c.q(ctx, "select pg_try_advisory_lock($1)", std::to_string(key)));
  return r.boolean(0, 0);
}

Status advisoryUnlock(Conn& c, int64_t key) {
  // The mark stays set, since releasing one key says nothing about other locks of the session.
  VESK_TRY(c.q(Context::background().withTimeout(10s), "select pg_advisory_unlock($1)", std::to_string(key)));
  return {};
}

Status advisoryUnlockAll(Conn& c) {
  VESK_TRY(c.q(Context::background().withTimeout(10s), "select pg_advisory_unlock_all()"));
  c.holdsLocks = false;
  return {};
}

}  // namespace vesk::store
