/*
 * Maps each vendor name to one of two credential shapes and builds the matching adapter from that
 * fixed table. A second table, filled at run time, holds refresher functions by vendor:
 * RegisterRefresher writes it and RefreshableGrant::Refresh reads it, under one shared mutex. A
 * vendor thus needs a fixed entry to get an adapter, and a registered refresher as well before its
 * grant can be refreshed.
 */
#include "licences/adapters.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "secrets/codec.h"
#include "secrets/sealing.h"

namespace vesk::licences {

namespace {

// vendor → shape.
const std::map<std::string, std::string_view>& registry() {
  static const std::map<std::string, std::string_view> r = {
      {"anthropic", kRefreshableGrant},
      {"anthropic-api-key", kStaticKey},
      {"openai", kStaticKey},
  };
  return r;
}

struct Refreshers {
  std::shared_mutex mu;
  std::map<std::string, Refresher> byVendor;
};

// Built on first use, so a registration made during static initialisation finds the mutex and map
// already constructed.
Refreshers& refreshers() {
  static Refreshers r;
  return r;
}

}  // namespace

Result<std::string> Adapter::Accept(std::string_view value, std::string_view consumerKey,
                                    std::string_view providerKey) const {
  VESK_ASSIGN_OR_RETURN(secrets::Sealed sealed, secrets::Accept(value, consumerKey, providerKey));
  return std::move(sealed.ForConsumer);
}

Result<RefreshResult> RefreshableGrant::Refresh(const Context& ctx, const RefreshInput& in) const {
  Refresher refresher;
  {
    // The refresher is copied out under the shared lock and called after its release, so a slow
    // refresh does not block registration and a refresher may itself register one.
    std::shared_lock lock(refreshers().mu);
    auto it = refreshers().byVendor.find(Vendor());
    if (it != refreshers().byVendor.end()) refresher = it->second;
  }
  if (!refresher) {
    return fail(errorf(
        "the vendor {} is refreshable-grant but has no refresher plugged in, so its grant cannot be refreshed in "
        "this build (ulvert/hq ADR 0050, Phase C)",
        quote(Vendor())));
  }
  return refresher(ctx, in);
}

std::vector<std::string> KnownVendors() {
  std::vector<std::string> out;
  for (const auto& [vendor, shape] : registry()) out.push_back(vendor);
  return out;
}

Result<std::unique_ptr<Adapter>> For(const std::string& vendor) {
  auto it = registry().find(vendor);
  if (it == registry().end()) {
    std::string known;
    for (const std::string& v : KnownVendors()) known += (known.empty() ? "" : ", ") + v;
    return fail(errorf("this vesk has no adapter for the vendor {}; it knows: {}", quote(vendor), known));
  }
  if (it->second == kRefreshableGrant) return std::make_unique<RefreshableGrant>(vendor);
  if (it->second == kStaticKey) return std::make_unique<StaticKey>(vendor);
  // Reached only if the registry names a shape that neither branch above builds.
  return fail(
      errorf("the vendor {} has shape {}, which this build has no adapter for", quote(vendor), quote(it->second)));
}

void RegisterRefresher(const std::string& vendor, Refresher refresher) {
  std::unique_lock lock(refreshers().mu);
  refreshers().byVendor.insert_or_assign(vendor, std::move(refresher));
}

}  // namespace vesk::licences
