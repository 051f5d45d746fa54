// Who speaks on the new bus and what each may say: the principals (the controller, nodes,
// module runtimes, enrolling machines, persons), the rule that turns a principal into publish
// and subscribe permissions, and the text of the server's user list. Pure: no store, clock,
// environment or randomness.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::broker {

// A seat as the bus sees it: the work it accepts, the events its holder emits, the tools it
// serves.
struct Seat {
  std::string Name;
  std::vector<std::string> Accepts;
  std::vector<std::string> Emits;
  std::vector<std::string> Serves;
  std::vector<std::string> Versions;

  bool operator==(const Seat&) const = default;
};

inline constexpr const char* kController = "controller";
inline constexpr const char* kNode = "node";
inline constexpr const char* kModule = "module";
inline constexpr const char* kPerson = "person";
inline constexpr const char* kEnrolment = "enrolment";

struct Principal {
  std::string Kind;
  std::string Node;
  std::string Module;  // for a person, the person's name
  std::vector<std::string> Emits;
  std::vector<std::string> Consumes;
  std::vector<std::string> Serves;
  std::vector<Seat> Holds;
  std::vector<Seat> Uses;
  std::vector<Seat> Watches;
  std::vector<std::string> Invokes;
  std::string PasswordHash;

  // The user name: "node.<node>", "<node>.<module>", "person.<name>", "enrol.<node>" or
  // "controller"; empty for any other kind.
  std::string Username() const;
};

// What one assignment declares.
struct Declared {
  std::string Module;
  std::vector<std::string> Emits;
  std::vector<std::string> Consumes;
  std::vector<std::string> Serves;
  std::vector<Seat> Holds;
  std::vector<Seat> Uses;
  std::vector<Seat> Watches;

  bool operator==(const Declared&) const = default;
};

// All the bus must know.
struct Records {
  std::vector<std::string> Nodes;
  std::map<std::string, std::vector<Declared>> Assigned;
  std::vector<std::string> Enrolling;
  std::map<std::string, std::vector<std::string>> People;
};

struct Permissions {
  std::vector<std::string> Publish;    // sorted
  std::vector<std::string> Subscribe;  // sorted
  bool AllowResponses = false;

  bool operator==(const Permissions&) const = default;
};

// The seats the controller uses, and the subjects it follows.
const std::vector<std::string>& SeatsTheControllerUses();
const std::vector<std::string>& ControllerFollows();

// Whether a node or module name may stand inside a subject: "^[A-Za-z0-9_-]+$".
bool safeSubject(std::string_view name);

// The consumer durable name of a module: node "_" module.
std::string ModuleDurable(const std::string& node, const std::string& module);

// The subject a consumed event pattern ("<emitter>.<event>", or "**" for every event) stands
// for, or why it cannot be one.
Result<std::string> consumedSubject(std::string_view pattern);

// The publish and subscribe permissions of a principal, each list sorted.
Result<Permissions> PermissionsFor(const Principal& p);

// The subjects of a module's event consumer: its subscribe permissions that carry ".event.",
// sorted. Empty for anything but a module that consumes or watches.
Result<std::vector<std::string>> EventFilters(const Principal& p);

// The principals of the vesk, in order: the controller, each node (ascending) followed by its
// modules as recorded, the enrolling nodes, the persons. Refuses unnamed and duplicate users.
Result<std::vector<Principal>> Users(const Records& records);

// The principals whose user name has a non-empty hash, with it; and the user names of the
// others, in order.
std::pair<std::vector<Principal>, std::vector<std::string>> WithPasswords(
    std::vector<Principal> principals, const std::map<std::string, std::string>& hashes);

// The server's user list: one account VESK (with JetStream enabled) holding every principal,
// sorted by user name. A list a principal has nothing in is written as a deny of everything,
// since an empty allow list restricts nothing.
Result<std::string> ComposeAccounts(std::vector<Principal> principals);

}  // namespace vesk::broker
