// The secrets the vesk holds, only ever sealed: pair credentials shared by a consumer (a module
// on a node) and the node that provides to it, and a module's own secrets on a node. Each was
// made by the vesk or accepted from a person; an accepted one is never replaced by a made one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

// One pair credential.
struct Secret {
  std::string Name;  // the provision as required
  std::string Consumer;
  std::string ConsumerModule;
  std::string Local;  // the name it goes by inside the consuming module; empty for the ordinary one
  std::string Provider;
  std::string ForConsumer, ForProvider;  // the value sealed to each end
  std::string ConsumerKey, ProviderKey;  // the keys they were sealed to
  std::string Origin;                    // "made" or "accepted"; empty when not read
  bool operator==(const Secret&) const = default;
};

// Who holds a credential for a provision.
struct Holder {
  std::string Provision;
  std::string Consumer;
  std::string ConsumerModule;
  std::string Local;
  std::string Provider;
  bool operator==(const Holder&) const = default;
};

// Why nothing can be sealed to these nodes (one or two names, each without a sealing key), and
// what gives them keys: a token for each, then its agent joins.
std::string noKeysYet(const std::vector<std::string>& nodes);

// The pair credential for composing: the one kept while it is sealed to both nodes' current
// sealing keys, else a new value sealed to both ends and to the operator key. An accepted
// credential one of whose ends has a new key is refused, naming the command that accepts it
// again. Concurrent calls for one pair end with one value, which every call returns.
Result<Secret> SecretFor(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                         const std::string& consumerModule, const std::string& provider, const std::string& local);

// Stores a value a person supplied as the pair credential (origin accepted), sealed to both ends
// and to the operator key. The consuming module's manifest must require the provision and keep
// a secret for it (under `local` when it keeps several); both nodes need sealing keys.
Status AcceptSecretForPair(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                           const std::string& consumerModule, const std::string& provider, const std::string& local,
                           const std::string& value);

// Discards a made pair credential, so the next composition makes a new one; a credential that
// does not exist is not an error. An accepted one is refused and kept. Both nodes must exist.
Status RotateSecret(const Context& ctx, Inventory& inv, const std::string& name, const std::string& consumer,
                    const std::string& consumerModule, const std::string& provider, const std::string& local);

// Discards the made credentials of the holders, in order, in one transaction. An accepted one is
// refused, and then nothing is discarded at all: every holder keeps its credential. On failure
// *at (when given) is the index of the holder it stopped at.
Status RotateSecrets(const Context& ctx, Inventory& inv, const std::vector<Holder>& holders, size_t* at = nullptr);

// Every credential the provider provides, with the provider's sealed copy, ordered by name,
// consumer, consumer module, local name. The provider must exist.
Result<std::vector<Secret>> SecretsFrom(const Context& ctx, Inventory& inv, const std::string& provider);

// Every holder of the provision, of one consumer node when consumer is not empty, ordered by
// consumer, consumer module, local name, provider.
Result<std::vector<Holder>> HoldersOf(const Context& ctx, Inventory& inv, const std::string& provision,
                                      const std::string& consumer);

// The module's own secret on the node, sealed to the node: the one kept while it is sealed to
// the node's current key, else a new one (sealed to the operator key as well). An accepted
// secret whose node has a new key is refused. The node needs a sealing key.
Result<std::string> SecretForModule(const Context& ctx, Inventory& inv, const std::string& node,
                                    const std::string& module, const std::string& name);

// The module's own secret on the node when it exists and is sealed to the node's current key;
// nothing otherwise, also when the node has no sealing key. Never makes anything.
Result<std::optional<std::string>> ModuleSecretIfIssued(const Context& ctx, Inventory& inv, const std::string& node,
                                                        const std::string& module, const std::string& name);

// Stores a value a person supplied as the module's own secret on the node (origin accepted),
// sealed to the node and to the operator key. The manifest must declare it among its own
// secrets; the node needs a sealing key.
Status AcceptSecretForModule(const Context& ctx, Inventory& inv, const std::string& node, const std::string& module,
                             const std::string& name, const std::string& value);

}  // namespace vesk::inventory
