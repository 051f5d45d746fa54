/*
 * Brings PostgreSQL's roles and databases in line with the grants manifest. A run reads and
 * decodes the manifest, opens one connection, and for each consumer ensures first the role and
 * then the database it will own. The role names gathered on the way tell revokeOrphans which
 * prefixed roles to leave alone, so it has to come last. Each step looks at what exists already,
 * which lets watch repeat a run whenever the digest of the grants changes or the previous attempt
 * failed.
 */
#include "provision.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <set>

#include "files.h"
#include "postgres.h"

namespace tessik {
namespace {

// Names new roles and also marks the ones revokeOrphans may touch. With another prefix, roles made
// under this one would no longer be found and would keep their login.
constexpr std::string_view kRolePrefix = "vesk_";
// Counted in bytes, not characters. The prefix takes 5 of them, which leaves 58 for the node's
// name.
constexpr size_t kLongestName = 63;  // PostgreSQL cuts longer names short

std::string trimSpace(std::string s) {
  constexpr const char* space = " \t\n\v\f\r";
  // For a string of nothing but white space the search finds no position, and min turns that into
  // the whole length, so everything goes. The next line then gets npos + 1, which is 0, and erases
  // from the start of an empty string.
  s.erase(0, std::min(s.find_first_not_of(space), s.size()));
  s.erase(s.find_last_not_of(space) + 1);
  return s;
}

// A name PostgreSQL would cut short or cut at a zero byte would no longer be
// the one the grants asked for: the next run would not find it again.
std::optional<Error> unkeepable(const Contribution& c, const std::string& role, const std::string& database,
                                const std::string& password) {
  // Comes first and leaves the node out of its text, because the messages below print the node's
  // name.
  if (role.find('\0') != std::string::npos)
    return Error{"a node name holds a zero byte, which PostgreSQL cannot keep in a name"};
  if (role.size() > kLongestName) {
    return Error{"the role for " + c.node + " would be named with " + std::to_string(role.size()) +
                 " bytes, and PostgreSQL keeps only 63 bytes of a name"};
  }
  if (database.find('\0') != std::string::npos) {
    return Error{c.node + " asked for a database whose name holds a zero byte, which PostgreSQL cannot keep in a name"};
  }
  if (database.size() > kLongestName) {
    return Error{c.node + " asked for a database named with " + std::to_string(database.size()) +
                 " bytes, and PostgreSQL keeps only 63 bytes of a name"};
  }
  if (password.find('\0') != std::string::npos) {
    return Error{c.node + "'s credential at " + c.secret +
                 " holds a zero byte, which PostgreSQL cannot keep in a password"};
  }
  return std::nullopt;
}

// An existing role is altered on every run, not just when its password changed. That also gives
// login back to a role that revokeOrphans took it from, once it is granted again. Only a creation
// is reported to out.
Status ensureRole(Connection& db, const std::string& role, const std::string& password, std::ostream& out) {
  auto found = db.query("select true from pg_roles where rolname = $1", {role});
  if (!found) return std::unexpected(wrap(found.error(), "cannot ask whether the role " + role + " exists"));
  bool exists = !found->empty();
  // Words the error by what was being attempted, so it can only be used once exists is known.
  auto failed = [&](const Error& cause) {
    return std::unexpected(wrap(cause, exists ? "cannot set the password of " + role : "cannot create role " + role));
  };
  auto name = db.identifier(role);
  if (!name) return failed(name.error());
  auto hash = db.hashed(password, role);
  if (!hash) return failed(hash.error());
  // PostgreSQL takes no parameters in create role or alter role, so the name and the hash go into
  // the statement's text, each quoted by libpq.
  auto literal = db.literal(*hash);
  if (!literal) return failed(literal.error());
  auto done =
      db.query((exists ? "alter" : "create") + std::string(" role ") + *name + " with login password " + *literal);
  if (!done) return failed(done.error());
  if (!exists) out << "created " << role << "\n" << std::flush;
  return {};
}

// The role must exist before this is called, since the new database names it as owner. A database
// that is already there is left as it is, whoever owns it.
Status ensureDatabase(Connection& db, const std::string& database, const std::string& role, std::ostream& out) {
  auto found = db.query("select true from pg_database where datname = $1", {database});
  if (!found) return std::unexpected(wrap(found.error(), "cannot ask whether the database " + database + " exists"));
  if (!found->empty()) return {};
  auto failed = [&](const Error& cause) {
    return std::unexpected(wrap(cause, "cannot create database " + database + " owned by " + role));
  };
  auto name = db.identifier(database);
  if (!name) return failed(name.error());
  auto owner = db.identifier(role);
  if (!owner) return failed(owner.error());
  if (auto done = db.query("create database " + *name + " owner " + *owner); !done) return failed(done.error());
  out << "created database " << database << " owned by " << role << "\n" << std::flush;
  return {};
}

// Takes login away but drops nothing, so a role keeps the databases it owns. The query lists only
// roles that can still log in, so a role revoked in one run is not reported again in the next.
// With wanted holding vesk_web1, and vesk_web1 and vesk_web2 listed, only vesk_web2 is altered.
Status revokeOrphans(Connection& db, const std::set<std::string>& wanted, std::ostream& out) {
  // starts_with compares literally: an underscore is no wildcard here.
  auto roles =
      db.query("select rolname from pg_roles where rolcanlogin and starts_with(rolname::text, $1) order by rolname",
               {std::string(kRolePrefix)});
  if (!roles) return std::unexpected(wrap(roles.error(), "cannot list the login roles"));
  for (const auto& row : *roles) {
    const std::string& role = row.at(0);
    if (wanted.contains(role)) continue;
    auto name = db.identifier(role);
    if (!name) return std::unexpected(wrap(name.error(), "cannot take login from " + role));
    if (auto done = db.query("alter role " + *name + " with nologin"); !done) {
      return std::unexpected(wrap(done.error(), "cannot take login from " + role));
    }
    out << "revoked " << role << " — nothing in the vesk asks for it\n" << std::flush;
  }
  return {};
}

}  // namespace

Error wrap(const Error& cause, std::string_view prefix) { return Error{std::string(prefix) + ": " + cause.text}; }

Settings settingsFromEnvironment() {
  Settings settings;
  if (const char* grants = std::getenv("GRANTS"); grants && *grants) settings.grants = grants;
  // An empty value is taken as it is and means the same as an unset one, because the field starts
  // out empty.
  if (const char* connection = std::getenv("VESK_PROVISION_POSTGRES")) settings.connection = connection;
  return settings;
}

Status run(const Settings& settings, Interrupt& interrupt, std::ostream& out) {
  auto path = settings.grants / "vesk.json";
  auto text = readWhole(path);
  if (!text) {
    // A missing manifest counts as success and ends the run before it connects, so existing roles
    // keep their login. A manifest with an empty list is different: it goes on to revokeOrphans
    // with nothing wanted, and every prefixed role loses login.
    if (text.error() == ENOENT) {
      out << "nothing has been granted to this machine\n" << std::flush;
      return {};
    }
    return std::unexpected(Error{"cannot read " + path.string() + ": " + std::strerror(text.error())});
  }
  auto manifest = decodeManifest(*text);
  if (!manifest) {
    return std::unexpected(wrap(manifest.error(), "the manifest at " + settings.grants.string() + " is not readable"));
  }

  // Connects only after the manifest has been decoded, so a broken one never reaches the server.
  auto db = Connection::open(settings.connection, interrupt);
  if (!db) return std::unexpected(wrap(db.error(), "cannot connect to PostgreSQL"));

  auto contributions = std::move(manifest->given);
  // The stable sort keeps a node's own entries in manifest order. They share one role, so the
  // password of the last entry is the one that remains.
  std::stable_sort(contributions.begin(), contributions.end(),
                   [](const Contribution& a, const Contribution& b) { return a.node < b.node; });
  std::set<std::string> wanted;
  for (const auto& c : contributions) {
    // A null entry in the manifest, or one without a node, arrives here with an empty node and is
    // passed over.
    if (c.node.empty()) continue;
    if (!c.name || c.name->empty()) return std::unexpected(Error{c.node + " asked for a database and did not name it"});
    auto secret = readWhole(c.secret);
    if (!secret) return std::unexpected(Error{c.node + "'s credential should be at " + c.secret + " and is not there"});
    // Drops the newline that often ends a file, along with any other white space at either end of
    // the password.
    std::string password = trimSpace(std::move(*secret));
    std::string role = std::string(kRolePrefix) + c.node;
    if (auto bad = unkeepable(c, role, *c.name, password)) return std::unexpected(*bad);
    wanted.insert(role);
    if (auto done = ensureRole(*db, role, password, out); !done) return done;
    if (auto done = ensureDatabase(*db, *c.name, role, out); !done) return done;
  }
  // Reached only when every consumer went through. Any earlier error returns first, so no role
  // loses login on the strength of a half-filled set.
  return revokeOrphans(*db, wanted, out);
}

void watch(const Settings& settings, Interrupt& interrupt, std::ostream& out, std::ostream& err,
           std::chrono::milliseconds period) {
  // Empty until a run succeeds, so the first digest always differs and the first run starts at
  // once.
  std::optional<std::string> last;
  while (!interrupt.triggered()) {
    auto digest = given(settings.grants);
    if (!digest) {
      err << "cannot read what was granted: " << digest.error().text << "\n" << std::flush;
    } else if (digest != last) {
      // The digest was taken before this run. A change to the grants made meanwhile gives a
      // different digest in the next round and so another run.
      if (auto done = run(settings, interrupt, out); !done) {
        err << done.error().text << "\n" << std::flush;
      } else {
        // Skipped after a failure, which makes the same digest count as new next time.
        last = *digest;
      }
    }
    // The period starts when the run has ended, so runs never overlap.
    if (interrupt.sleepFor(period)) break;
  }
}

}  // namespace tessik
