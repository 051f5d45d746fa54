// operator key make | set | show: the operator's sealing key, made off the vesk and registered
// by its public half. (operator issue, revoke and list give persons their bus accounts.)
#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "inventory/operator_key.h"
#include "secrets/codec.h"
#include "secrets/keyfile.h"
#include "secrets/sealing.h"

namespace vesk::controller {

namespace {

constexpr std::string_view kOperatorSynopsis =
    "operator key make [--out <file>] | operator key set <public> [--replace] | operator key show | operator issue "
    "<name> --invokes <tool,tool|*> | operator revoke <name> | operator list";

Error synopsis() { return Error::make(std::string(kOperatorSynopsis)); }

// The arguments after the first n words.
std::vector<std::string> after(const std::vector<std::string>& args, std::size_t n) {
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end());
}

Status keyMake(Call& call) {
  FlagSet fs("operator key make", &call.err);
  std::string* out =
      fs.text("out", "operator.key", "where to write the private key (0600); keep it off the vesk, and keep it");
  VESK_TRY(fs.parse(after(call.args, 2)));
  if (!fs.rest().empty()) return fail(synopsis());
  VESK_ASSIGN_OR_RETURN(secrets::KeyPair pair, secrets::Keypair());
  secrets::Wiped forget(pair.Private);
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
    if (!flags.empty() || a.starts_with("-")) flags.push_back(a);
    else words.push_back(a);
  }
  FlagSet fs("operator key set", &call.err);
  bool* replace = fs.boolean("replace", false,
                             "replace an existing operator key — secrets sealed to the old one stay sealed to it");
  VESK_TRY(fs.parse(flags));
  if (words.size() != 1 || !fs.rest().empty()) return fail(synopsis());
  VESK_ASSIGN_OR_RETURN(std::string key, secrets::CheckPublicKey(words[0]));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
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

}  // namespace

Status operatorCommand(Call& call) {
  const auto& a = call.args;
  if (a.size() >= 2 && a[0] == "key") {
    if (a[1] == "make") return keyMake(call);
    if (a[1] == "set") return keySet(call);
    if (a[1] == "show") return keyShow(call);
    return fail(synopsis());
  }
  if (!a.empty() && (a[0] == "issue" || a[0] == "revoke" || a[0] == "list")) {
    return fail(errorf("{} is not built yet", quote("operator " + a[0])));
  }
  return fail(synopsis());
}

}  // namespace vesk::controller
