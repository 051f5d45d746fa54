// module add | list | moved | forget: registering modules, and what the vesk holds about them.
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/text.h"
#include "broker/broker.h"
#include "broker/jetstream.h"
#include "broker/management.h"
#include "broker/settings.h"
#include "broker/streams.h"
#include "catalogue/manifest.h"
#include "controller/bus.h"
#include "controller/commands.h"
#include "controller/stores.h"
#include "envfile/envfile.h"
#include "inventory/accounts.h"
#include "inventory/bus_users.h"
#include "inventory/held_secrets.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "secrets/codec.h"

#include <sodium.h>
#include <nlohmann/json.hpp>

namespace vesk::controller {

namespace {

std::vector<std::string> after(const std::vector<std::string>& args, std::size_t n) {
  // The minimum keeps the start inside the list when there are fewer than n words: {"add",
  // "m.json"} with n = 1 gives {"m.json"}, and an empty list gives an empty list.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(n, args.size())), args.end());
}

// A commit as people read it: its first 8 characters.
std::string shortCommit(std::string_view commit) { return std::string(commit.substr(0, 8)); }

// The offers, each by name, those at the vesk scope marked as reachable from anywhere.
std::string offersText(const std::vector<catalogue::Offer>& offers) {
  std::vector<std::string> parts;
  // Only the scope "vesk" gets the remark; an offer with another scope is shown by its name alone.
  for (const auto& o : offers) parts.push_back(o.Scope == "vesk" ? o.Name + " (from anywhere in the vesk)" : o.Name);
  return joinWords(parts, ", ");
}

Status moduleAdd(Call& call) {
  FlagSet fs("module add", &call.err);
  std::string* source = fs.text("source", "", "where this module comes from");
  std::string* ref = fs.text("ref", "", "the branch followed there");
  std::string* commit = fs.text("commit", "", "the commit this manifest was read at");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("module add <manifest.json> [--source <repo> --ref <branch> --commit <sha>]");
  VESK_ASSIGN_OR_RETURN(std::string raw, envfile::readFile(words[0]));
  // The manifest is read and parsed before the stores are opened, so a bad file is refused without
  // touching the inventory.
  VESK_ASSIGN_OR_RETURN(catalogue::Manifest m, catalogue::ParseManifest(raw));
  if (source->empty() != commit->empty())
    return fail(
        "--source and --commit go together: a source with no commit cannot be compared against anything, and a "
        "commit with no source has nothing to be compared with");
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  inventory::Source src;
  src.Repository = *source;
  src.Ref = *ref;
  src.BuiltFrom = *commit;
  VESK_TRY(inventory::RegisterModule(call.ctx, stores->Inventory(), m, src));
  std::string line = m.Module + " registered";
  if (!commit->empty()) line += " from " + shortCommit(*commit);
  if (!m.Provides.empty()) line += ", providing " + offersText(m.Provides);
  call.out << line << "\n";
  for (const auto& c : m.Claims) call.out << fmt::format("  claims {}, one per {}\n", c.Name, c.At());
  return {};
}

// The state column of `module list`, and whether the module is behind its source.
std::pair<std::string, bool> stateOf(const inventory::Entry& e) {
  // The order of the tests matters. A module that comes with the control plane is reported as such
  // whatever its source says, and one without a repository has nothing to be behind.
  if (e.Provided) return {"with the control plane", false};
  const inventory::Source& s = e.Source;
  if (s.Repository.empty()) return {"handed over", false};
  // An empty Head means no newer commit has been recorded, so the module counts as built and not
  // as behind. Whole commits are compared and only the printed ones are shortened: built from
  // 1111aaaa... with Head 2222bbbb... shows "behind 1111aaaa < 2222bbbb".
  if (s.Head.empty() || s.Head == s.BuiltFrom) return {"built " + shortCommit(s.BuiltFrom), false};
  return {"behind " + shortCommit(s.BuiltFrom) + " < " + shortCommit(s.Head), true};
}

// What the manifest says, in brief: what it provides, requires, claims and needs.
std::vector<std::string> saysOf(const catalogue::Manifest& m) {
  // Parts are added only for what the manifest has, so a manifest with none of these gives an
  // empty list and moduleList leaves out the second line. Each claim is a part of its own, while
  // the other kinds are joined into one.
  std::vector<std::string> parts;
  if (!m.Provides.empty()) parts.push_back("provides " + offersText(m.Provides));
  if (!m.Requires.empty()) parts.push_back("requires " + joinWords(m.Requires, ", "));
  for (const auto& c : m.Claims) parts.push_back("claims " + c.At() + "/" + c.Name);
  if (!m.Capabilities.empty()) parts.push_back("needs " + joinWords(m.Capabilities, ", "));
  return parts;
}

Status moduleList(Call& call) {
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(auto entries, inventory::Catalogued(call.ctx, stores->Inventory()));
  if (entries.empty()) {
    call.out << "this vesk knows about no modules yet\n";
    return {};
  }
  int stale = 0;
  for (const auto& e : entries) {
    auto [state, behind] = stateOf(e);
    if (behind) ++stale;
    // The widths are minimums: a longer name, version or state is printed whole and pushes the
    // rest of its line to the right.
    call.out << fmt::format("{:<18} {:<8} {:<22}  on {}\n", e.Manifest.Module, e.Manifest.Version, state,
                            e.On.empty() ? "nothing" : joinWords(e.On, ", "));
    if (auto parts = saysOf(e.Manifest); !parts.empty()) call.out << "    " << joinWords(parts, "  ·  ") << "\n";
  }
  if (stale > 0) call.out << fmt::format("\n{} module(s) behind their source — `build --behind` to catch up\n", stale);
  return {};
}

Status moduleMoved(Call& call) {
  // The count includes the word `moved` itself, since this handler takes no flags and reads
  // call.args directly.
  if (call.args.size() != 3) return fail("module moved <name> <commit> — the source has a newer commit");
  const std::string& name = call.args[1];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  // The new commit is recorded first and the source then read back, so the answer describes what
  // the inventory now holds and not just what was typed.
  VESK_TRY(inventory::SourceMoved(call.ctx, inv, name, call.args[2]));
  VESK_ASSIGN_OR_RETURN(inventory::Source s, inventory::SourceOf(call.ctx, inv, name));
  if (s.Current()) {
    call.out << fmt::format("{} is current at {}\n", name, shortCommit(s.Head));
    return {};
  }
  call.out << fmt::format("{} is behind: the vesk holds {} and the source has {}\n", name, shortCommit(s.BuiltFrom),
                          shortCommit(s.Head));
  call.out << fmt::format("  run `build {}` to catch up\n", s.Repository);
  return {};
}

Status moduleForget(Call& call) {
  FlagSet fs("module forget", &call.err);
  bool* all =
      fs.boolean("and-what-it-holds", false, "discard its settings, its own secrets and its ports along with it");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("module forget <name> [--and-what-it-holds]");
  const std::string& name = words[0];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  // Two different acts share the command. Without the flag ForgetModule is asked and may refuse;
  // with it DiscardModule is asked, and it returns what went so that each thing can be listed.
  if (!*all) {
    VESK_TRY(inventory::ForgetModule(call.ctx, stores->Inventory(), name));
    call.out << name << " forgotten\n";
    return {};
  }
  VESK_ASSIGN_OR_RETURN(inventory::Holdings went, inventory::DiscardModule(call.ctx, stores->Inventory(), name));
  call.out << name << " forgotten\n";
  // Each holding's line starts with two blanks; the first goes after "discarded".
  for (const auto& line : went.Lines()) call.out << "  discarded" << line.substr(1) << "\n";
  return {};
}

// A password for a broker account: 32 random bytes, URL-safe Base64 without padding.
Result<std::string> accountPassword() {
  // sodium_init gives 1 when the library is already running, so only a negative result is a
  // failure. It has to come before randombytes_buf.
  if (sodium_init() < 0) return fail("cannot generate a broker password: libsodium cannot start");
  std::string raw(32, '\0');
  randombytes_buf(raw.data(), raw.size());
  // 32 bytes are 256 bits, which makes 43 characters at 6 bits each without padding. The raw bytes
  // are wiped once they are encoded, and the caller looks after the returned text.
  std::string out = secrets::base64URL(raw);
  secrets::wipe(raw);
  return out;
}

// module issue on the new bus: a bus user for the module, delivered sealed to the machine.
Status issueOnNATS(Call& call, inventory::Inventory& inv, const catalogue::Manifest& m, const std::string& machine,
                   const std::string& bus) {
  // The broker's address, the declared subjects, the permissions and the consumer are all worked
  // out before the password is minted, so a refusal at any of these steps leaves no new bus user
  // behind.
  auto where = broker::FromEnvironment();
  if (!where) return fail(wrap(where.error(), "cannot deliver a credential without knowing where the bus is"));
  VESK_ASSIGN_OR_RETURN(std::string address,
                        brokerReachableAt(call.ctx, inv, where->Address, where->Fingerprint, machine));
  VESK_ASSIGN_OR_RETURN(broker::Declared declared, inventory::DeclaredFor(call.ctx, inv, m));
  broker::Principal p;
  p.Kind = broker::kModule;
  p.Node = machine;
  p.Module = m.Module;
  p.Emits = declared.Emits;
  p.Consumes = declared.Consumes;
  p.Serves = declared.Serves;
  p.Holds = declared.Holds;
  p.Uses = declared.Uses;
  p.Watches = declared.Watches;
  // Its permissions (and so its name) are checked before anything is minted.
  VESK_TRY(broker::PermissionsFor(p));
  // The result may be empty, for a module that needs no consumer. It is worked out here, but
  // created on the bus only after the credential has been stored.
  VESK_ASSIGN_OR_RETURN(auto consumer, broker::ConsumerFor(p));
  const std::string user = p.Username();
  VESK_ASSIGN_OR_RETURN(std::string password,
                        inventory::MintBusPassword(call.ctx, inv, {user, broker::kModule, machine, m.Module, ""}));
  secrets::Wiped forget(password);
  // An ordered document keeps the members in the order they are set, where the plain JSON type
  // would sort them.
  nlohmann::ordered_json credential;
  credential["url"] = "nats://" + address;
  // The fingerprint is left out altogether when none is set, so a reader of the credential must
  // treat the member as optional.
  if (!where->Fingerprint.empty()) credential["fingerprint"] = where->Fingerprint;
  credential["node"] = machine;
  credential["module"] = m.Module;
  credential["user"] = user;
  credential["password"] = password;
  std::string text = credential.dump();
  // The written-out credential contains the password, so it gets a guard of its own beside the one
  // on the password.
  secrets::Wiped forgetText(text);
  // Stored under the module's own secret named broker; moduleIssue has already checked that the
  // manifest declares it and that the machine has a sealing key.
  VESK_TRY(inventory::AcceptSecretForModule(call.ctx, inv, machine, m.Module, "broker", text));
  if (consumer) {
    // Dialling the bus and creating the consumer are folded into one status, so both failures get
    // the same message. By this point the user is minted and its credential stored, and the
    // message says so instead of suggesting that nothing happened.
    auto made = [&]() -> Status {
      VESK_ASSIGN_OR_RETURN(auto js, broker::JetStream::Dial(bus));
      return js->EnsureConsumer(call.ctx, *consumer);
    }();
    if (!made) {
      return fail(wrap(made.error(),
                       "the credential is minted and the vesk cannot reach the bus to create how {} "
                       "hears what it consumes",
                       m.Module));
    }
  }
  call.out << fmt::format("bus user {} minted for {}, scoped to what it emits and consumes\n", user, m.Module);
  call.out << fmt::format("  sealed to {}. It arrives with the next push — `push {}` to send it\n", machine, machine);
  call.out << "  and it works once the bus has been told: the user list is composed into the machine holding "
              "vesk-broker\n";
  return {};
}

// module issue on the current bus: a broker account made through the management interface.
Status issueOnAMQP(Call& call, inventory::Inventory& inv, const catalogue::Manifest& m, const std::string& machine) {
  // The management settings come first because the account itself is made through that interface;
  // without them there is nothing to go on with.
  VESK_ASSIGN_OR_RETURN(broker::Management management, broker::ManagementFromEnvironment());
  // The account's name and the broker's address are checked before anything is made.
  VESK_TRY(broker::ModuleAccount(machine, m.Module));
  auto where = broker::FromEnvironment();
  if (!where) return fail(wrap(where.error(), "cannot deliver a credential without knowing where the broker is"));
  VESK_ASSIGN_OR_RETURN(std::string address,
                        brokerReachableAt(call.ctx, inv, where->Address, where->Fingerprint, machine));
  broker::ManagementClient client(management);
  // The event exchanges are ensured before the account and its queue are made.
  VESK_TRY(client.EnsureEventExchanges());
  VESK_ASSIGN_OR_RETURN(std::string password, accountPassword());
  secrets::Wiped forget(password);
  // The last two arguments say whether the module emits and whether it consumes. One that only
  // emits passes true and false, and gets no queue on the next step.
  VESK_ASSIGN_OR_RETURN(std::string account,
                        client.CreateModuleAccount(machine, m.Module, password, !m.Emits.empty(), !m.Consumes.empty()));
  if (!m.Consumes.empty()) VESK_TRY(client.EnsureModuleQueue(machine, m.Module));
  nlohmann::ordered_json credential;
  // The password stands in the URL without escaping. That works because accountPassword returns
  // URL-safe Base64 without padding, which has no "/", "@", ":" or "+"; a password from another
  // alphabet would need escaping here.
  credential["url"] = "amqps://" + account + ":" + password + "@" + address + "/";
  if (!where->Fingerprint.empty()) credential["fingerprint"] = where->Fingerprint;
  credential["node"] = machine;
  credential["module"] = m.Module;
  std::string text = credential.dump();
  secrets::Wiped forgetText(text);
  // The credential is stored last, after the account and any queue exist. A failure here therefore
  // leaves those on the broker while the command reports an error.
  VESK_TRY(inventory::AcceptSecretForModule(call.ctx, inv, machine, m.Module, "broker", text));
  call.out << fmt::format("broker account {} created for {}, scoped to what it emits and consumes\n", account,
                          m.Module);
  call.out << fmt::format("  sealed to {}. It arrives with the next push — `push {}` to send it\n", machine, machine);
  return {};
}

// Runs the checks that both buses share, then hands over to the issuer for the bus in use. The
// issuers rely on them: the module is known and declares a broker secret, the machine exists, and
// it has a sealing key.
Status moduleIssue(Call& call) {
  FlagSet fs("module issue", &call.err);
  std::string* machine =
      fs.text("node", "", "the machine that will run it, so the credential is delivered instead of printed");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, after(call.args, 1)));
  if (words.size() != 1) return fail("module issue <module> --node <machine>");
  if (machine->empty()) {
    return fail(
        "module issue needs --node: a module's account is sealed to the machine that runs it, and the vesk cannot "
        "read it back to print");
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  auto& inv = stores->Inventory();
  VESK_ASSIGN_OR_RETURN(auto known, inventory::Catalogue(call.ctx, inv));
  auto found = known.find(words[0]);
  if (found == known.end()) return fail(errorf("this vesk knows no module {}; `module add` it first", quote(words[0])));
  // A reference into known, which both issuers are also given by reference, so the catalogue must
  // stay alive until this function returns.
  const catalogue::Manifest& m = found->second;
  if (!m.OwnSecrets.contains("broker")) {
    return fail(errorf(
        "{} declares no own secret named broker, so there is nowhere to deliver an account; a module that speaks "
        "on the bus declares \"own-secrets\": {{\"broker\": <path>}}",
        m.Module));
  }
  // Both bus settings are read before either is used, so that MustBeOneBus can judge them together
  // and the choice of issuer comes after it.
  VESK_ASSIGN_OR_RETURN(std::string bus, envfile::Placed(broker::kNATSVariable));
  // The current bus is read as every setting is: the variable, or the file its _FILE names.
  VESK_ASSIGN_OR_RETURN(std::string amqp, envfile::Value(broker::kAMQPVariable));
  VESK_TRY(broker::MustBeOneBus(amqp, bus));
  // Only success matters here; the node itself is dropped. An unknown machine ends the command
  // before an account is looked at.
  VESK_TRY(inventory::NodeByName(call.ctx, inv, *machine));
  VESK_TRY(inventory::AccountIsFree(call.ctx, inv, {"module", *machine, m.Module}));
  // The credential is sealed to the machine: one that cannot receive it gets no account.
  VESK_ASSIGN_OR_RETURN(std::string sealingKey, inventory::SealingKeyOf(call.ctx, inv, *machine));
  // The lookup can succeed and still give an empty key, for a machine that is known but has none,
  // so this needs a test of its own after the error check.
  if (sealingKey.empty()) {
    return fail(errorf("{} has no sealing key, so nothing can be sealed to it — it joins again to get one", *machine));
  }
  // A setting that holds only blanks counts as unset and leads to the AMQP issuer. The trimmed
  // text is what gets passed on and dialled.
  if (!std::string(trimSpace(bus)).empty()) return issueOnNATS(call, inv, m, *machine, std::string(trimSpace(bus)));
  return issueOnAMQP(call, inv, m, *machine);
}

}  // namespace

// Picks the handler by the first word, which stays in call.args. Handlers with flags drop it
// through after(call.args, 1), while moduleMoved counts it among its three.
Status moduleCommand(Call& call) {
  if (call.args.empty()) return fail("module add <file>, module list, or module forget <name>");
  const std::string& word = call.args[0];
  if (word == "add") return moduleAdd(call);
  if (word == "list") return moduleList(call);
  if (word == "moved") return moduleMoved(call);
  if (word == "forget") return moduleForget(call);
  if (word == "issue") return moduleIssue(call);
  return fail(errorf("module has no {}; it has add, list, moved, forget and issue", quote(word)));
}

}  // namespace vesk::controller
