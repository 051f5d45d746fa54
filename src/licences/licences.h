// The licences store: one context of the record, in a database of its own. A licence is a named
// model-access account of a vendor; its holders are consumers (a module on a node, both by name,
// since this context cannot read the inventory) that are each delivered the access token sealed
// to their node. A refreshable licence has one manager holder that is delivered the sealed
// refresh token instead. The store never holds a key in the clear.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace vesk::licences {

inline constexpr const char* kContext = "licences";

// The embedded migrations of the licences schema, ordered by number.
Result<std::vector<store::Migration>> Migrations();

class Licences {
 public:
  explicit Licences(std::unique_ptr<store::Store> s) : s_(std::move(s)) {}
  // Opens the licences store from its settings in the environment; does not wait for the server.
  static Result<std::unique_ptr<Licences>> Open(const Context& ctx, std::ostream* warn = nullptr);
  Status Ready(const Context& ctx, std::chrono::nanoseconds within) { return s_->Ready(ctx, within); }
  void Close() { s_->Close(); }
  store::Store& store() { return *s_; }

 private:
  std::unique_ptr<store::Store> s_;
};

// "this vesk has no licence called %q".
Error noSuchLicence(const std::string& name);

struct Licence {
  std::string Name;
  std::string Vendor;
  // What a consumer must know that is not secret: the compact text of a JSON object.
  std::string Serves = "{}";
  // When it was added, in RFC 3339 form (UTC).
  std::string Added;
  // The manager holder, both empty for a licence without one.
  std::string Manager;
  std::string ManagerModule;
  bool operator==(const Licence&) const = default;
};

struct Holder {
  std::string Licence;
  std::string Node;
  std::string Module;
  // The access token sealed to the node; empty until a key was supplied while this holder existed.
  std::string Sealed;
  bool operator==(const Holder&) const = default;
};

// The stored sealed refresh token of a refreshable licence and the manager key it is sealed to.
struct Grant {
  std::string Sealed;
  std::string ManagerKey;
  bool Present = false;
};

// A node's public sealing key by node name (the inventory's); empty when the node has none.
using SealingKeys = std::function<Result<std::string>(const Context&, const std::string& node)>;

// Adds the licence, or gives an existing one this vendor and serves (its holders, keys and
// manager stay). serves is a JSON object's text; blank means {}. Fails with "a licence needs a
// name and a vendor" when either is blank.
Status Add(const Context& ctx, Licences& l, const std::string& name, const std::string& vendor,
           const std::string& serves);
// Every licence, ordered by name.
Result<std::vector<Licence>> All(const Context& ctx, Licences& l);
// Deletes the licence with its holders and refresh grant.
Status Forget(const Context& ctx, Licences& l, const std::string& name);
// Puts the consumer on the licence; nothing changes when it already holds it.
Status Use(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
           const std::string& module);
// Takes the consumer off the licence; no error when it did not hold it.
Status StopUsing(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                 const std::string& module);
// The licence's holders ordered by node, then module.
Result<std::vector<Holder>> HoldersOf(const Context& ctx, Licences& l, const std::string& licence);
// The licence the consumer holds, or empty.
Result<std::string> Chosen(const Context& ctx, Licences& l, const std::string& node, const std::string& module);
// What the holder is delivered: the sealed refresh token for the manager holder, the sealed
// access token for any other; empty when it has none or does not hold the licence.
Result<std::string> KeyFor(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                           const std::string& module);
// Seals the key to every holder but the manager and stores each sealed copy; the key itself is
// not kept. Returns how many holders were sealed, also when it fails part-way (those stay sealed).
std::pair<int64_t, Status> Accept(const Context& ctx, Licences& l, const std::string& licence, const std::string& key,
                                  const SealingKeys& keys);
// The manager holder (node, module), both empty when none is named.
Result<std::pair<std::string, std::string>> ManagerOf(const Context& ctx, Licences& l, const std::string& licence);
// Names the manager holder of a refreshable licence.
Status SetManager(const Context& ctx, Licences& l, const std::string& licence, const std::string& node,
                  const std::string& module);
// Keeps the sealed refresh token and the manager key it was sealed to, replacing any earlier one.
Status SetRefreshGrant(const Context& ctx, Licences& l, const std::string& licence, const std::string& sealed,
                       const std::string& managerKey);
// The stored refresh grant; Present is false when there is none.
Result<Grant> RefreshGrant(const Context& ctx, Licences& l, const std::string& licence);
// Refreshes the access token with the vendor's refresher and reseals it to every holder but the
// manager, all in one transaction under the licence's refresh lease; the number resealed.
Result<int64_t> Refresh(const Context& ctx, Licences& l, const std::string& licence, const SealingKeys& keys);
// Reseals an access token the manager obtained to every other holder and, when newSealed is
// given, replaces the stored refresh token; one transaction under the refresh lease.
Result<int64_t> SubmitRefresh(const Context& ctx, Licences& l, const std::string& licence,
                              const std::string& accessToken, const std::string& newSealed,
                              const std::string& newManagerKey, const SealingKeys& keys);

// Everything planning asks of the licences store, read once (three statements) for a command.
class Book {
 public:
  static Result<Book> Read(const Context& ctx, Licences& l);
  // Every licence, ordered by name.
  const std::vector<Licence>& licences() const { return licences_; }
  // Every holder, ordered by licence, node and module.
  const std::vector<Holder>& holders() const { return holders_; }
  // What KeyFor gives, from what was read.
  std::string keyFor(const std::string& licence, const std::string& node, const std::string& module) const;
  // The licence's manager holder, both empty when none (or no such licence).
  std::pair<std::string, std::string> managerOf(const std::string& licence) const;

 private:
  std::vector<Licence> licences_;
  std::vector<Holder> holders_;
  std::map<std::string, Grant> grants_;
};

}  // namespace vesk::licences
