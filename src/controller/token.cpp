// token issue: a one-time right for a machine to join, printed once.
#include <optional>
#include <ostream>

#include "base/flags.h"
#include "base/text.h"
#include "broker/management.h"
#include "broker/settings.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "envfile/envfile.h"
#include "inventory/nodes.h"
#include "inventory/tokens.h"
#include "secrets/codec.h"
#include "token/token.h"

namespace vesk::controller {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTokenSynopsis = "token issue --node <name>, or token issue --new <name>";

Status tokenIssue(Call& call) {
  FlagSet fs("token issue", &call.err);
  std::string* existing = fs.text("node", "", "issue for a node record that already exists");
  std::string* fresh = fs.text("new", "", "create the node record, then issue for it");
  Duration* validFor = fs.duration("for", 1h, "how long the token may be used");
  bool* adopted =
      fs.boolean("adopted", false, "the machine joining is in use: it is adopted, and keeps what is found on it");
  VESK_TRY(fs.parse(std::vector<std::string>(call.args.begin() + 1, call.args.end())));
  if (existing->empty() == fresh->empty()) {
    return fail(
        "give exactly one of --node <name> or --new <name>: the first is a machine the vesk already has a record "
        "for, the second is one it has never seen");
  }
  if (!fs.rest().empty()) return fail(std::string(kTokenSynopsis));
  // Refused before anything is recorded, so that --new with no lifetime leaves no record behind.
  if (*validFor <= Duration::zero()) {
    return fail(
        "a token needs a lifetime: one that never expires is a permanent credential, which is the thing this is "
        "designed not to be");
  }

  // With a management interface the joining node gets its broker account, whose name must be
  // usable there: refused before anything is recorded.
  // On the new bus a machine's credential is minted when it enrols, and no broker account is made.
  VESK_ASSIGN_OR_RETURN(std::string nats, envfile::Value(broker::kNATSVariable));
  const bool onNATS = !nats.empty();
  std::optional<broker::Management> management;
  if (auto m = broker::ManagementFromEnvironment()) {
    management = std::move(*m);
    VESK_TRY(broker::CheckAccountName(fresh->empty() ? *existing : *fresh));
  } else if (!is(m.error(), broker::ErrNotConfigured)) {
    return fail(m.error());
  }

  // A record made here must be one every later step can use.
  if (!trimSpace(*fresh).empty()) VESK_TRY(checkNodeName(trimSpace(*fresh)));

  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  std::string name;
  if (!fresh->empty()) {
    VESK_ASSIGN_OR_RETURN(auto node, inventory::AddNodeAs(call.ctx, inv, *fresh, *adopted));
    name = node.Name;
  } else {
    name = *existing;
    if (*adopted) {
      VESK_ASSIGN_OR_RETURN(auto node, inventory::NodeByName(call.ctx, inv, name));
      if (!node.Adopted) {
        return fail(
            errorf("{} is converged, and a token does not change that: run `adopt {}` to return it to "
                   "adopted, then issue the token without --adopted",
                   name, name));
      }
    }
  }
  // The signing key and the broker settings are read before the token is recorded: a token
  // recorded ends the node's earlier one, and one that cannot be shown would end it for nothing.
  VESK_ASSIGN_OR_RETURN(identity::Identity * id, stores->Identity(call.ctx));
  VESK_ASSIGN_OR_RETURN(identity::SigningKey signer, id->Establish(call.ctx));
  std::optional<broker::Broker> where;
  if (auto b = broker::FromEnvironment()) {
    where = std::move(*b);
  } else if (!is(b.error(), broker::ErrNotConfigured)) {
    return fail(b.error());
  }

  // A node record made for this token goes again when the token cannot be issued.
  auto undo = [&](const Error& e) -> Status {
    if (!fresh->empty()) {
      if (auto d = inventory::DiscardUnissued(call.ctx.detached(), inv, name); !d) return fail(join(e, d.error()));
    }
    return fail(e);
  };
  VESK_ASSIGN_OR_RETURN(std::string secret, token::NewSecret());
  secrets::Wiped forgetSecret(secret);
  // The account is made before the token is recorded: a token whose account could not be made
  // would be a right to join a broker that refuses the node.
  if (management) {
    broker::ManagementClient client(*management);
    if (auto made = client.CreateNodeAccount(name, secret); !made) return undo(made.error());
  }
  auto recorded = inventory::IssueTokenWith(call.ctx, inv, name, *validFor, secret);
  if (!recorded) return undo(recorded.error());
  inventory::Issued issued = std::move(*recorded);
  secrets::Wiped forget(issued.Secret);

  token::Token t;
  t.Node = issued.Node.Name;
  t.Signer = signer.Public;
  t.Secret = issued.Secret;
  t.Adopted = issued.Node.Adopted;
  secrets::Wiped forgetCopy(t.Secret);
  if (where) {
    t.Broker = where->Address;
    t.Fingerprint = where->Fingerprint;
  }

  std::string encoded = t.Encode();
  secrets::Wiped forgetEncoded(encoded);
  std::ostream& o = call.out;
  if (management) {
    o << fmt::format("broker account {} created, scoped to {} and the {} exchange\n\n", t.Node, "node." + t.Node,
                     "vesk");
  }
  o << fmt::format("token for {}{}, usable once, until {}\n\n  {}\n\n", t.Node, t.Adopted ? ", joining adopted" : "",
                   formatTime(issued.Expires), encoded);
  o << "This is the only time it is shown. What is stored is a hash of the secret.\n";
  auto missing = t.Missing();
  std::vector<std::string> toSet;
  if (!where) toSet = {broker::kAddressVariable, broker::kCertificateVariable};
  // On the current bus a machine joins through its own broker account, which only the
  // management interface makes: without it the broker refuses the machine, however complete
  // the token's text is.
  if (!management && !onNATS) {
    missing.push_back(
        fmt::format("the node's broker account — {} is not set, so none was made, and the broker refuses the machine",
                    broker::kManagementVariable));
    toSet.push_back(broker::kManagementVariable);
  }
  if (!missing.empty()) {
    o << "\nINCOMPLETE — this token cannot be used to join anything yet. Missing:\n";
    for (const auto& m : missing) o << "  - " << m << "\n";
    if (toSet.empty()) toSet = {broker::kAddressVariable, broker::kCertificateVariable};
    std::string names;
    for (std::size_t i = 0; i < toSet.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == toSet.size() ? " and " : ", ") + toSet[i];
    }
    o << fmt::format("\nSet {} once the broker is raised.\n", names);
  }
  return {};
}

}  // namespace

Status tokenCommand(Call& call) {
  if (call.args.empty() || call.args[0] != "issue") return fail(std::string(kTokenSynopsis));
  return tokenIssue(call);
}

}  // namespace vesk::controller
