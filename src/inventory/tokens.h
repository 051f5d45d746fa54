// Enrolment tokens: one-time rights to join, issued for a node record, claimed by one
// presenter for a while and then spent. Only the SHA-256 of a token's secret is stored.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "inventory/inventory.h"
#include "inventory/nodes.h"

namespace vesk::inventory {

inline const Error ErrTokenRefused = Error::fixed("that token cannot be used");
inline const Error ErrTokenInUse = Error::fixed("the token is being used by another enrolment");

// How long a claim holds a token for its presenter.
inline constexpr std::chrono::minutes kClaimLease{2};

// A token just issued: the node it is for, its secret in clear (shown once, never stored) and
// when it expires.
struct Issued {
  inventory::Node Node;
  std::string Secret;
  TimePoint Expires{};
};

// Issues a token for the node named name, usable for validFor (whole seconds), and ends every
// other live token of that node in the same transaction: only the newest is usable.
Result<Issued> IssueToken(const Context& ctx, Inventory& inv, const std::string& name, Duration validFor);
// As IssueToken, with a secret the caller made (token::NewSecret), so that what depends on the
// secret can be made before the token is recorded.
Result<Issued> IssueTokenWith(const Context& ctx, Inventory& inv, const std::string& name, Duration validFor,
                              std::string secret);
// Removes the record of a node made for a token that could not be issued, when nothing else
// refers to it yet.
Status DiscardUnissued(const Context& ctx, Inventory& inv, const std::string& name);

// Claims the unexpired token with this secret for the presenter `by` (the hex SHA-256 of its
// identity key) for two minutes, and returns its node. An unspent token may be claimed when it
// is unclaimed, already claimed by `by`, or its claim has lapsed; a spent one only by the same
// presenter repeating (again) within its lease. Another presenter's running claim gives
// ErrTokenInUse; anything else ErrTokenRefused.
Result<inventory::Node> Claim(const Context& ctx, Inventory& inv, const std::string& secret, const std::string& by,
                              bool again);

// Spends the token claimed by `by` (spending twice keeps the first time); ErrTokenRefused when
// no token with this secret is claimed by `by`. Expiry is not tested again.
Status Spend(const Context& ctx, Inventory& inv, const std::string& secret, const std::string& by);

// Spends an unspent, unexpired token in one step and returns its node; ErrTokenRefused
// otherwise.
Result<inventory::Node> Redeem(const Context& ctx, Inventory& inv, const std::string& secret);

}  // namespace vesk::inventory
