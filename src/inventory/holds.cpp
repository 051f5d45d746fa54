#include "inventory/holds.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "store/store.h"

namespace vesk::inventory {

namespace {

using namespace std::chrono_literals;

// The connection a set of holds lives on, given back once.
class Held {
 public:
  explicit Held(store::Lease lease) : lease_(std::move(lease)) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  void release() {
    std::lock_guard lock(mu_);
    if (!lease_) return;
    giveBack(*lease_);
    lease_.reset();
  }

  // Unlocks everything the connection holds. When that fails the connection must not be
  // reused (it may still hold the locks): it is left inside a transaction, which the pool
  // takes as a connection to close, and closing it ends the session and its locks.
  static void giveBack(store::Lease& lease) {
    Context quiet = Context::background().withTimeout(10s);
    auto r = lease->q(quiet, "select pg_advisory_unlock_all()");
    if (r) {
      lease->holdsLocks = false;
      return;
    }
    if (lease->reusable()) (void)lease->script(quiet, "begin");
  }

 private:
  std::mutex mu_;
  std::optional<store::Lease> lease_;
};

// One attempt at holding every name: the holds on success, or the name of a busy node.
struct Attempt {
  std::shared_ptr<Held> held;
  std::string busy;
};

Result<Attempt> tryHold(const Context& ctx, Inventory& inv, const std::vector<std::string>& names) {
  VESK_ASSIGN_OR_RETURN(store::Lease lease, inv.store().acquire(ctx));
  lease->holdsLocks = true;
  for (const std::string& name : names) {
    auto r = lease->q(ctx, "select pg_try_advisory_lock(hashtext($1)::bigint)", HoldKey(name));
    if (!r || !r->boolean(0, 0)) {
      Held::giveBack(lease);
      if (!r) return fail(r.error());
      return Attempt{nullptr, name};
    }
  }
  return Attempt{std::make_shared<Held>(std::move(lease)), ""};
}

}  // namespace

std::string HoldKey(const std::string& node) { return "vesk-node-declaration:" + node; }

Result<Release> HoldNodes(const Context& ctx, Inventory& inv, std::vector<std::string> names, HoldTiming timing) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return Release([] {});
  const auto deadline = Context::Clock::now() + timing.waitFor;
  for (;;) {
    VESK_ASSIGN_OR_RETURN(Attempt a, tryHold(ctx, inv, names));
    if (a.held) return Release([held = std::move(a.held)] { held->release(); });
    if (Context::Clock::now() >= deadline)
      return fail(wrapAfter(ErrNodeBusy, fmt::format("{} has been held for over {} — try again once it is done", a.busy,
                                                     formatDuration(timing.waitFor))));
    if (!ctx.sleepFor(timing.poll)) return fail(ctx.err());
  }
}

}  // namespace vesk::inventory
