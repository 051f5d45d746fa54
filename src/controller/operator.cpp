// operator key make | set | show: the operator's sealing key, made off the vesk and registered
// by its public half; operator issue, revoke and list: persons and their bus accounts.
#include <ostream>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "broker/principals.h"
#include "broker/settings.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "inventory/accounts.h"
#include "inventory/bus_users.h"
#include "inventory/operator_key.h"
#include "secrets/codec.h"
#include "secrets/keyfile.h"
#include "secrets/sealing.h"

namespace vesk::controller {

namespace {

// Answer to an unknown word and to misuse of the key commands or list; issue and revoke give a
// shorter usage of their own when their words are wrong.
constexpr std::string_view kOperatorSynopsis =
    "operator key make [--out <file>] | operator key set <public> [--replace] | operator key show | operator issue "
    "<name> --invokes <tool,tool|*> | operator revoke <name> | operator list";

Error synopsis() { return Error::make(std::string(kOperatorSynopsis)); }

// The arguments after the first n words.
std::vector<std::string> after(const std::vector<std::string>& args, std::size_t n) {
  // Clamped because stepping an iterator past end() is undefined: one word with n of 2 gives an
  // empty vector rather than a bad range.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end());
}

// Works without opening the stores: the pair goes to a local file and to the output, and the vesk
// learns nothing of it until keySet is run with the public half.
Status keyMake(Call& call) {
  FlagSet fs("operator key make", &call.err);
  std::string* out =
      fs.text("out", "operator.key", "where to write the private key (0600); keep it off the vesk, and keep it");
  VESK_TRY(fs.parse(after(call.args, 2)));
  if (!fs.rest().empty()) return fail(synopsis());
  VESK_ASSIGN_OR_RETURN(secrets::KeyPair pair, secrets::Keypair());
  // Declared before the write so that it also covers the early return when the write fails.
  secrets::Wiped forget(pair.Private);
  // The file comes before the output, so a public half is printed only once its private half has
  // been written; registering one without the other would seal secrets to a key nobody holds.
  VESK_TRY(secrets::WritePrivateKey(*out, pair.Private));
  call.out << fmt::format(
      "operator key {}\n  private half written to {} (0600) — keep it off the vesk, and keep it\n"
      "  public half, to give the vesk with `operator key set`:\npublic {}\n",
      secrets::Fingerprint(pair.Public), *out, pair.Public);
  return {};
}

Status keySet(Call& call) {
  // The words before the first one beginning with "-" are the positional words.
  std::vector<std::string> words, flags;
  for (const auto& a : after(call.args, 2)) {
    // Once one flag is seen, everything after it counts as a flag. "set KEY --replace" gives one
    // word and one flag, while "set --replace KEY" leaves words empty and is refused below.
    if (!flags.empty() || a.starts_with("-")) flags.push_back(a);
    else words.push_back(a);
  }
  FlagSet fs("operator key set", &call.err);
  bool* replace = fs.boolean("replace", false,
                             "replace an existing operator key — secrets sealed to the old one stay sealed to it");
  VESK_TRY(fs.parse(flags));
  if (words.size() != 1 || !fs.rest().empty()) return fail(synopsis());
  // Checked before the stores are opened, and the value the check returns, not the raw argument,
  // is what gets registered and fingerprinted.
  VESK_ASSIGN_OR_RETURN(std::string key, secrets::CheckPublicKey(words[0]));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // Gives back how many secrets are still sealed to the previous key; replacing a key does not
  // reseal them, so the count is reported below when it is above zero.
  VESK_ASSIGN_OR_RETURN(int64_t elsewhere, inventory::SetOperatorKey(call.ctx, inv, key, *replace));
  std::ostream& o = call.out;
  o << fmt::format("operator key {}\n", secrets::Fingerprint(key));
  o << "  the vesk holds the public half only and cannot open what it seals to it;\n"
       "  from now on every secret a module holds for itself is sealed to it as well.\n"
       "  Secrets made before this cannot be — each is recoverable once issued again\n";
  if (elsewhere > 0) {
    o << fmt::format("  {} secret(s) are sealed to the previous key and stay so until issued again\n", elsewhere);
  }
  return {};
}

// KeptForOperator sorts the secrets into those the current key recovers, those sealed to an
// earlier key and those sealed to none. The first group is only counted; the other two are listed,
// since they need the operator to act.
Status keyShow(Call& call) {
  if (call.args.size() != 2) return fail(synopsis());
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto kept, inventory::KeptForOperator(call.ctx, stores->Inventory()));
  std::ostream& o = call.out;
  if (kept.Key.empty()) {
    o << "the vesk has no operator key; `operator key make` then `operator key set` gives it one\n";
    return {};
  }
  o << fmt::format("operator key {}\n  {}\n", secrets::Fingerprint(kept.Key), kept.Key);
  o << fmt::format("  {} secret(s) recoverable with it\n", kept.Recoverable.size());
  if (!kept.EarlierKey.empty()) {
    o << fmt::format(
        "  {} secret(s) sealed to an earlier operator key — recoverable with that key only, until issued again:\n",
        kept.EarlierKey.size());
    for (const auto& k : kept.EarlierKey) {
      // The fingerprint is taken per entry, so each line says which earlier key opens that secret.
      o << fmt::format("    {}  {}  {}  ({})\n", k.Node, k.Module, k.Name, secrets::Fingerprint(k.Key));
    }
  }
  if (!kept.Unrecoverable.empty()) {
    o << fmt::format("  {} secret(s) not recoverable — made before the vesk had an operator key:\n",
                     kept.Unrecoverable.size());
    for (const auto& k : kept.Unrecoverable) o << fmt::format("    {}  {}  {}\n", k.Node, k.Module, k.Name);
  }
  return {};
}

// The entries of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> entries(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // For "a, b,," the starts are 0, 2, 5 and 6, giving "a" and "b" and two empty items that are
  // dropped. A start equal to the size is valid for both find and substr, and the break on a
  // missing comma is what ends the loop.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item =
        trimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Runs its checks first and its writes after: usage, then the permissions, then whether the
// account is free, and only then the person and the password. The credential is assembled last
// from what was stored, because the password cannot be shown again.
Status personIssue(Call& call) {
  FlagSet fs("operator issue", &call.err);
  std::string* invokes = fs.text("invokes", "", "the tools this person may call, comma-separated, or * for every one");
  // The name may stand before or after the flag, as the synopsis writes it.
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("operator issue <name> --invokes <tool,tool|*>");
  // An absent or empty list is refused with an example instead of being taken as either no tools
  // or every tool.
  if (invokes->empty()) {
    return fail(
        "say what this person may call: --invokes vesk-catalog.catalog_tools,gitea.repo_create, or --invokes '*' "
        "for an administrator");
  }
  const std::string& name = words[0];
  std::vector<std::string> calls = entries(*invokes);
  // Built before the stores are opened so that PermissionsFor can refuse a bad list while nothing
  // is recorded; only its error matters here. The same principal later supplies the user name for
  // both the password and the credential, which keeps the two in step.
  broker::Principal person;
  person.Kind = broker::kPerson;
  person.Module = name;
  person.Invokes = calls;
  VESK_TRY(broker::PermissionsFor(person));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // Must come before RecordPerson, so that a name whose account is already taken is refused
  // without leaving a person behind.
  VESK_TRY(inventory::AccountIsFree(call.ctx, inv, {"person", "", name}));
  VESK_TRY(inventory::RecordPerson(call.ctx, inv, name, calls));
  VESK_ASSIGN_OR_RETURN(std::string password,
                        inventory::MintBusPassword(call.ctx, inv, {person.Username(), broker::kPerson, "", "", ""}));
  secrets::Wiped forget(password);
  broker::Broker where;
  // A broker that is not configured is tolerated and leaves the default-constructed value in
  // place; any other error ends the command.
  if (auto b = broker::FromEnvironment()) {
    where = std::move(*b);
  } else if (!is(b.error(), broker::ErrNotConfigured)) {
    return fail(b.error());
  }
  // The ordered type keeps keys in insertion order, so the printed line starts with url and ends
  // with invokes instead of being sorted by name.
  nlohmann::ordered_json credential;
  credential["url"] = "nats://" + where.Address;
  if (!where.Fingerprint.empty()) credential["fingerprint"] = where.Fingerprint;
  credential["user"] = person.Username();
  credential["password"] = password;
  credential["person"] = name;
  credential["invokes"] = calls;
  std::string line = credential.dump();
  // The dumped line holds a second copy of the password, so it needs its own guard; both guards
  // last until the function returns, after the line has been printed.
  secrets::Wiped forgetLine(line);
  call.out << fmt::format("issued {}, who may call {}\n", name, joinWords(calls, ", "));
  call.out << "  this is the only time the credential is printed; the vesk keeps a hash\n"
              "  it works once the bus has been told, which is the next push to the machine holding vesk-broker\n\n";
  call.out << line << "\n";
  return {};
}

// Changes the inventory only. The bus goes on accepting the credential until the machine holding
// vesk-broker is pushed, which is why the message asks for that.
Status personRevoke(Call& call) {
  if (call.args.size() != 2) return fail("operator revoke <name>");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_TRY(inventory::ForgetPerson(call.ctx, stores->Inventory(), call.args[1]));
  call.out << fmt::format(
      "{} is forgotten, and their credential stops working at the next composition — push the machine holding "
      "vesk-broker to make it so\n",
      call.args[1]);
  return {};
}

Status personList(Call& call) {
  if (call.args.size() != 1) return fail(synopsis());
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto people, inventory::People(call.ctx, stores->Inventory()));
  if (people.empty()) {
    call.out << "nobody but machines reaches this vesk\n";
    return {};
  }
  // The width is a minimum: a name longer than 20 characters is printed whole and shifts its list
  // to the right.
  for (const auto& p : people) call.out << fmt::sprintf("%-20s %s\n", p.Name, joinWords(p.Invokes, ", "));
  return {};
}

}  // namespace

Status operatorCommand(Call& call) {
  const auto& a = call.args;
  // Needs a second word, so a bare "key" matches none of the branches and ends at the synopsis on
  // the last line.
  if (a.size() >= 2 && a[0] == "key") {
    if (a[1] == "make") return keyMake(call);
    if (a[1] == "set") return keySet(call);
    if (a[1] == "show") return keyShow(call);
    return fail(synopsis());
  }
  if (!a.empty() && a[0] == "issue") return personIssue(call);
  if (!a.empty() && a[0] == "revoke") return personRevoke(call);
  if (!a.empty() && a[0] == "list") return personList(call);
  return fail(synopsis());
}

}  // namespace vesk::controller
