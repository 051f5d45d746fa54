// The current bus's management interface (RabbitMQ's HTTP API): one account per node, module
// runtime and build machine, each scoped by regular expressions to what that party needs, and
// the exchanges and queues the accounts are scoped to. Every request times out after 15 s.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "broker/accounts.h"
#include "broker/broker.h"

namespace vesk::broker {

class ManagementClient {
 public:
  // The client of the interface at m.URL; a user and password in it are sent as basic
  // authentication, never as part of the target.
  explicit ManagementClient(const Management& m);
  ~ManagementClient();

  Status CreateNodeAccount(const std::string& node, const std::string& password);
  Result<std::string> CreateModuleAccount(const std::string& node, const std::string& module,
                                          const std::string& password, bool emits, bool consumes);
  Status CreateBuilderAccount(const std::string& name, const std::string& password);
  Status RemoveNodeAccount(const std::string& node);
  Result<std::vector<std::string>> Accounts();
  Status EnsureModuleQueue(const std::string& node, const std::string& module);
  Status EnsureEventExchanges();

  // The scheme and host requests go to, and the path prefix before each API path.
  const std::string& Host() const { return host_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  // One request; body empty for none. GET reads at most 1 MiB.
  Result<std::string> request(const std::string& verb, const std::string& path, const std::string& body);
  Status putUser(const std::string& name, const std::string& password);
  Status putPermissions(const std::string& name, const Scope& scope);

  std::string host_;
  std::string prefix_;
  std::string user_;
  std::string password_;
};

}  // namespace vesk::broker
