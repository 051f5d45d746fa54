// The users of the new bus (only their bcrypt hashes) and the persons who may reach the vesk,
// and everything the bus's user list is composed from (BusRecords).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "broker/principals.h"
#include "catalogue/manifest.h"
#include "inventory/inventory.h"

namespace vesk::inventory {

struct BusUser {
  std::string Username;
  std::string Kind;
  std::string Node;
  std::string Module;
  std::string PasswordHash;
};

struct Person {
  std::string Name;
  std::vector<std::string> Invokes;
};

// Mints a password for the user (32 random bytes, URL-safe Base64 without padding), records its
// bcrypt hash (cost 10), replacing an earlier row of that user name, and returns the password.
// The password is never stored.
Result<std::string> MintBusPassword(const Context& ctx, Inventory& inv, const BusUser& user);
// Records the hash of a credential already in use; an existing row is left untouched.
Status SeedBusUser(const Context& ctx, Inventory& inv, const std::string& password, const BusUser& user);
// Every bus user by user name.
Result<std::map<std::string, BusUser>> BusUsers(const Context& ctx, Inventory& inv);
// The hash of a user, and whether it was found.
Result<std::pair<std::string, bool>> BusUserHash(const Context& ctx, Inventory& inv, const std::string& username);
Status ForgetBusUser(const Context& ctx, Inventory& inv, const std::string& username);
Status ForgetBusUsersOf(const Context& ctx, Inventory& inv, const std::string& node);

Status RecordPerson(const Context& ctx, Inventory& inv, const std::string& name,
                    const std::vector<std::string>& invokes);
// Persons ordered by name.
Result<std::vector<Person>> People(const Context& ctx, Inventory& inv);
// Forgets the person and their bus user "person.<name>".
Status ForgetPerson(const Context& ctx, Inventory& inv, const std::string& name);

// The distinct names of nodes holding a token neither redeemed nor expired, by name.
Result<std::vector<std::string>> NodesWithALiveToken(const Context& ctx, Inventory& inv);
// Everything the bus must know: nodes, what each assignment declares, enrolling nodes, persons.
Result<broker::Records> BusRecords(const Context& ctx, Inventory& inv);
// What one module declares to the bus, with the seats the catalogue and the registry declare.
Result<broker::Declared> DeclaredFor(const Context& ctx, Inventory& inv, const catalogue::Manifest& manifest);

// Whether password is the one whose bcrypt hash is given (constant-time comparison).
bool BusPasswordMatches(const std::string& password, const std::string& hash);

}  // namespace vesk::inventory
