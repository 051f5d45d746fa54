// Vendor adapters: how each vendor's credential is sealed to a holder and delivered, and for a
// vendor whose access token expires, how it is refreshed. Refreshing with a vendor is done by a
// refresher registered for that vendor; this build registers none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::licences {

inline constexpr std::string_view kRefreshableGrant = "refreshable-grant";
inline constexpr std::string_view kStaticKey = "static-key";

// What a refresh is given: the sealed refresh token and the key it is sealed to.
struct RefreshInput {
  std::string Licence;
  std::string Manager;
  std::string Sealed;
  std::string ManagerKey;
};

// What a refresh gives: a new access token (a secret, wiped once sealed), and, when the vendor
// rotated the refresh token, its new sealed box and the manager key it is sealed to.
struct RefreshResult {
  std::string AccessToken;
  std::string NewSealed;
  std::string NewManagerKey;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  const std::string& Vendor() const { return vendor_; }
  virtual std::string_view Shape() const = 0;
  // The value sealed to the holder's key (the consumer's copy).
  Result<std::string> Accept(std::string_view value, std::string_view consumerKey, std::string_view providerKey) const;
  // What a holder is given of the stored sealed value: the value unchanged.
  std::string Deliver(const std::string& sealed) const { return sealed; }

 protected:
  explicit Adapter(std::string vendor) : vendor_(std::move(vendor)) {}

 private:
  std::string vendor_;
};

class StaticKey : public Adapter {
 public:
  explicit StaticKey(std::string vendor) : Adapter(std::move(vendor)) {}
  std::string_view Shape() const override { return kStaticKey; }
};

class RefreshableGrant : public Adapter {
 public:
  explicit RefreshableGrant(std::string vendor) : Adapter(std::move(vendor)) {}
  std::string_view Shape() const override { return kRefreshableGrant; }
  // Refreshes with the vendor's registered refresher; fails when none is registered.
  Result<RefreshResult> Refresh(const Context& ctx, const RefreshInput& in) const;
};

// The adapter for the vendor; a vendor this vesk does not know is refused naming those it does.
Result<std::unique_ptr<Adapter>> For(const std::string& vendor);
// The vendors of the registry, sorted.
std::vector<std::string> KnownVendors();

// Obtains a new access token from a vendor's token endpoint.
using Refresher = std::function<Result<RefreshResult>(const Context&, const RefreshInput&)>;
// Plugs in the refresher of a vendor (none is, in this build), replacing any earlier one.
void RegisterRefresher(const std::string& vendor, Refresher refresher);

}  // namespace vesk::licences
