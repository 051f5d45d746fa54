// ask, build, builds and builder: tool calls from the command line, builds on the build machine,
// the build history, and a build machine's broker account.
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "broker/broker.h"
#include "broker/management.h"
#include "broker/settings.h"
#include "catalogue/manifest.h"
#include "catalogue/rendered.h"
#include "catalogue/seats.h"
#include "controller/building.h"
#include "controller/bus.h"
#include "controller/commands.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "controller/stores.h"
#include "envfile/envfile.h"
#include "inventory/accounts.h"
#include "inventory/builds.h"
#include "inventory/held_secrets.h"
#include "inventory/modules.h"
#include "inventory/seats.h"
#include "link/builds.h"
#include "link/bus.h"
#include "link/messages.h"
#include "link/tools.h"
#include "planning/planner.h"
#include "secrets/codec.h"

namespace vesk::controller {

namespace {

// Four commands share this code: asking a module's tool, building repositories, listing past
// builds and issuing a build machine's broker account. A build runs from a repository or seat path
// to a clone URL, goes over whichever bus is configured, and comes back as a history record and,
// outside a dry run, a registered module. Rebuilding stale modules feeds that same path from the
// sources it registered. The database stores are the shared state, and requests and accounts are
// written there before the bus or broker is asked to act on them.
constexpr const char* kAskUsage = "ask <module> <tool> [json arguments] [--wait 60s]";
constexpr const char* kBuildUsage = "build <repository> [--self] [--path P] [--ref R] [--wait D] [--dry-run]";
constexpr const char* kBuildsUsage = "builds [<module>] [-n N]";
constexpr const char* kBuilderUsage = "builder issue <name> [--node <machine>]";

// Shortens a commit for display. substr clamps its length, so a text under eight characters, or an
// empty one, comes back whole.
std::string first8(const std::string& s) { return s.substr(0, 8); }

// Where a build comes from: a repository, and the seat it lives on when one is named.
struct BuildSource {
  std::string Repository;
  std::string Seat;
  std::string Text() const { return Seat.empty() ? Repository : fmt::format("{} on the {} seat", Repository, Seat); }
};

// The address a build machine reaches the artifact store at: the store's name inside the vesk
// and its port when it is on the private network; "127.0.0.1" and its port when the machine
// holding it also runs a module that requires "artifact-store"; empty otherwise.
Result<std::string> whereABuilderReachesTheStore(const Context& ctx, Stores& stores) {
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(ctx, stores));
  const auto& where = planner->whereEveryoneIs();
  // The first lookup offers just the machines that have a private-network address, because a store
  // found there can be reached by name from another machine.
  std::set<std::string> on;
  for (const auto& [node, _] : where) on.insert(node);
  VESK_ASSIGN_OR_RETURN(auto store, artifactStoreOnNetwork(*planner, on));
  if (store) {
    // With the store's machine listed as "store.vesk" and its port as "5000", this returns
    // "store.vesk:5000".
    if (auto it = where.find(store->first); it != where.end()) return it->second + ":" + store->second;
  }
  // The second lookup takes in machines without a private-network address. A store found this way
  // is usable just from its own machine, hence the loopback answer below, and only if some module
  // assigned there requires it.
  std::set<std::string> everyone;
  for (const auto& n : planner->snapshot().nodes()) everyone.insert(n.Name);
  VESK_ASSIGN_OR_RETURN(auto local, artifactStoreOnNetwork(*planner, everyone));
  // An empty address is a valid result and not an error: heldBy then leaves the references as they
  // were recorded.
  if (!local) return std::string();
  const auto& catalogued = planner->snapshot().catalogue();
  for (const auto& module : planner->snapshot().assigned(local->first)) {
    auto m = catalogued.find(module);
    if (m == catalogued.end()) continue;
    for (const auto& r : m->second.Requires)
      if (r == "artifact-store") return "127.0.0.1:" + local->second;
  }
  return std::string();
}

}  // namespace

// Turns a repository path into a clone URL by following the seat to its current holder, then to
// the holder's address and to the scheme and port it serves. Nothing is cached, so a forge that
// moves to another machine is found again at the next build. Each missing link in that chain fails
// with its own message.
Result<std::string> clonedFromSeat(const Context& ctx, Stores& stores, const std::string& seatName,
                                   const std::string& repository) {
  auto seat = catalogue::SeatNamed(seatName);
  if (!seat || seat->Delivers.empty())
    return fail(errorf("{} is not a seat a repository can live on", quote(seatName)));
  // A holding matches when its claim resolves to the same seat name and its scope equals the
  // seat's own. The claim goes through SeatNamed first, so the comparison is between resolved
  // names and not raw claim texts. The first match wins.
  VESK_ASSIGN_OR_RETURN(auto holdings, inventory::Holdings(ctx, stores.Inventory()));
  std::optional<catalogue::Held> holder;
  for (const auto& h : holdings) {
    auto named = catalogue::SeatNamed(h.Claim);
    if (named && named->Name == seat->Name && h.Scope == seat->Scope) {
      holder = h;
      break;
    }
  }
  if (!holder) {
    return fail(
        errorf("nobody holds the {} seat, so {} cannot be cloned from this vesk's forge — assign a module that "
               "claims it, or build from the repository's URL without --self",
               seat->Name, repository));
  }
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(ctx, stores));
  VESK_ASSIGN_OR_RETURN(auto catalogued, inventory::Catalogue(ctx, stores.Inventory()));
  auto m = catalogued.find(holder->Module);
  const std::string& provision = seat->Delivers;
  // offers can become true only when the holder's module was found in the catalogue, and that is
  // what allows m->second to be dereferenced further down. Keep this check ahead of servedOnNode.
  bool offers = false;
  if (m != catalogued.end()) {
    for (const auto& o : m->second.Offers())
      if (o == provision) offers = true;
  }
  if (!offers) {
    return fail(errorf("{} on {} holds the {} seat and offers no {} to clone from", holder->Module, holder->Node,
                       seat->Name, quote(provision)));
  }
  const auto& where = planner->whereEveryoneIs();
  auto at = where.find(holder->Node);
  if (at == where.end()) {
    return fail(errorf("{} on {} holds the {} seat and is not on the private network, so no build machine can reach it",
                       holder->Module, holder->Node, seat->Name));
  }
  VESK_ASSIGN_OR_RETURN(catalogue::Values served, planner->servedOnNode(holder->Node, provision, m->second));
  // Reads one served value as text. A port given as the number 3000 or as the string "3000" yields
  // "3000"; a missing key and a value of another type both yield an empty string, which the check
  // below rejects.
  auto text = [&](const char* key) -> std::string {
    auto it = served.find(key);
    if (it == served.end()) return "";
    if (it->second->is_string()) return it->second->get<std::string>();
    if (it->second->is_number_integer()) return std::to_string(it->second->get<int64_t>());
    return "";
  };
  const std::string scheme = text("scheme"), port = text("port");
  if (scheme.empty() || port.empty()) {
    return fail(errorf("{} on {} holds the {} seat and does not serve a scheme and a port for {}", holder->Module,
                       holder->Node, seat->Name, quote(provision)));
  }
  std::string path = repository;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  return scheme + "://" + at->second + ":" + port + "/" + path + ".git";
}

namespace {

// What this vesk has built, keyed by module and artifact, routed to where a build machine reaches
// the artifact store. Failures are warnings.
std::map<std::string, std::string> heldBy(const Context& ctx, Stores& stores, std::ostream& err) {
  // A failure here does not stop the build, since a module that names no base has no need of this
  // map. The warning goes to err and the build is asked for with what is known.
  auto held = inventory::HeldArtifacts(ctx, stores.Inventory());
  if (!held) {
    err << fmt::format(
        "could not read what this vesk has built, so a module naming a base will be told that base is "
        "missing: {}\n",
        held.error().text());
    return {};
  }
  // With nothing held there is nothing to reroute, so the planner is not consulted.
  if (held->empty()) return {};
  auto store = whereABuilderReachesTheStore(ctx, stores);
  if (!store) {
    err << fmt::format(
        "could not find the artifact store on this vesk's network, so a module naming a base will be "
        "handed a reference nothing can fetch: {}\n",
        store.error().text());
    return *held;
  }
  if (store->empty()) return *held;
  for (auto& [_, ref] : *held) ref = catalogue::Rerouted(ref, *store);
  return *held;
}

// The builders of this vesk: over the new bus when it is on one, else over the current bus, on a
// connection of their own that Close closes.
class CurrentBusBuilders : public link::Builders {
 public:
  // Takes ownership of the connection. over_ is made from *bus_ and not from the parameter, which
  // is already moved from by then.
  explicit CurrentBusBuilders(std::unique_ptr<link::Amqp> bus)
      : bus_(std::move(bus)), over_(link::CurrentBuilds(*bus_)) {}
  Result<link::BuildResult> Submit(const Context& ctx, Duration wait, const link::BuildRequest& r) override {
    return over_->Submit(ctx, wait, r);
  }
  void Close() override { bus_->Close(); }

 private:
  // Must stay declared before over_: members are initialised in declaration order and destroyed in
  // reverse, so the connection exists before over_ is made from it and outlives it.
  std::unique_ptr<link::Amqp> bus_;
  std::unique_ptr<link::Builders> over_;
};

// The new bus is asked without touching the current one: a vesk on the new bus has no
// current-bus setting to connect with.
Result<std::unique_ptr<link::Builders>> askOver(const Context& ctx, std::ostream& err) {
  // Both settings are read before either bus is contacted, so that a conflict between them ends
  // the command without opening a connection.
  VESK_ASSIGN_OR_RETURN(std::string nats, envfile::Placed(broker::kNATSVariable, &err));
  // The current bus is read as every setting is: the variable, or the file its _FILE names.
  VESK_ASSIGN_OR_RETURN(std::string amqp, envfile::Value(broker::kAMQPVariable));
  VESK_TRY(broker::MustBeOneBus(amqp, nats));
  if (!nats.empty()) return BuildsOverNATS(nats);
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<link::Amqp> bus, link::Connect(ctx, &err));
  return std::unique_ptr<link::Builders>(std::make_unique<CurrentBusBuilders>(std::move(bus)));
}

// One build to ask for, filled from flags by buildCommand or from a recorded source by
// buildBehind. An empty Path or Ref means none was named. buildBehind initialises this by
// position, so reordering the fields changes what it asks for.
struct BuildAsked {
  BuildSource Source;
  std::string Path, Ref;
  Duration Wait{};
  bool DryRun = false;
};

// Carries one build through from request to registered module. The clone URL is settled before the
// bus is opened, so an unusable seat fails without a connection. A failure at any step returns at
// once, leaving whatever earlier steps recorded in place.
Status buildOne(const Context& ctx, Stores& stores, std::ostream& out, std::ostream& err, const BuildAsked& a) {
  std::string cloneURL = a.Source.Repository;
  if (!a.Source.Seat.empty()) {
    VESK_ASSIGN_OR_RETURN(cloneURL, clonedFromSeat(ctx, stores, a.Source.Seat, a.Source.Repository));
  }
  VESK_ASSIGN_OR_RETURN(auto builders, askOver(ctx, err));
  // Closes the builders on each way out, including the early returns hidden in the macros. It is
  // declared after builders, so Close runs while the object still exists.
  struct Done {
    link::Builders& b;
    ~Done() { b.Close(); }
  } done{*builders};

  link::BuildRequest request;
  request.ID = link::BuildID();
  request.Repository = cloneURL;
  request.Ref = a.Ref;
  request.Path = a.Path;
  request.Held = heldBy(ctx, stores, err);

  std::string asked = "asked for " + a.Source.Text();
  if (!a.Source.Seat.empty()) asked += " (" + cloneURL + ")";
  if (!a.Path.empty()) asked += " at " + a.Path;
  if (!a.Ref.empty()) asked += " on " + a.Ref;
  out << asked << "\n";
  // Submit may block for the whole wait, ten minutes by default, so the line is pushed out before
  // it starts.
  out.flush();

  // Asked for on record first, so that serve keeps its result if it outlasts this wait.
  VESK_TRY(inventory::RecordBuildRequest(ctx, stores.Inventory(), request.ID, request.Repository));
  VESK_ASSIGN_OR_RETURN(link::BuildResult result, builders->Submit(ctx, a.Wait, request));

  // The record is written before the result is checked for failure, so that failed builds appear
  // in the history too. It uses a detached context instead of the caller's, because the build has
  // already happened by this point.
  inventory::Build record = link::BuildFrom(result);
  if (!a.DryRun) VESK_TRY(inventory::RecordBuild(ctx.detached(), stores.Inventory(), record));
  if (!result.Failed.empty())
    return fail(errorf("{} could not build {}:\n{}", result.On, a.Source.Repository, result.Failed));
  if (!a.DryRun) {
    for (const auto& m : record.Made) out << fmt::format("  {:<12} {} {}\n", m.Name, m.Kind, m.Reference);
  }
  // Parsed before the dry-run branch, so a dry run also fails on a manifest that cannot be read.
  // The dry run then returns ahead of RegisterModule and leaves the catalogue untouched.
  auto manifest = catalogue::ParseManifest(record.Manifest);
  if (!manifest) {
    return fail(
        wrap(manifest.error(), "{} built {} and what came back is not a manifest", result.On, a.Source.Repository));
  }
  if (a.DryRun) {
    out << catalogue::ManifestJSON(*manifest, true);
    return {};
  }
  inventory::Source source;
  // A seat build stores the path as it was asked for and not the resolved clone URL. Together with
  // Seat, that lets a later rebuild look up the forge's address afresh.
  source.Repository = a.Source.Seat.empty() ? result.Repository : a.Source.Repository;
  source.Seat = a.Source.Seat;
  source.Path = result.Path;
  source.Ref = result.Ref;
  // Both fields get the commit just built, so buildBehind, which looks for a difference between
  // them, counts the module as current until its Head changes.
  source.BuiltFrom = result.Commit;
  source.Head = result.Commit;
  VESK_TRY(inventory::RegisterModule(ctx, stores.Inventory(), *manifest, source));
  out << fmt::format("\n{} {}, built on {} from {}\n", manifest->Module, manifest->Version, result.On,
                     first8(result.Commit));
  out << fmt::format("  run `assign <node> {}` to put it somewhere\n", manifest->Module);
  return {};
}

// Rebuilds the modules whose recorded Head differs from the commit they were built from. The list
// is complete before the first build starts, so the registrations made along the way do not alter
// what is visited.
Status buildBehind(const Context& ctx, Stores& stores, std::ostream& out, std::ostream& err, Duration wait) {
  VESK_ASSIGN_OR_RETURN(auto catalogued, inventory::Catalogue(ctx, stores.Inventory()));
  std::vector<std::pair<std::string, inventory::Source>> stale;
  for (const auto& [name, _] : catalogued) {
    auto s = inventory::SourceOf(ctx, stores.Inventory(), name);
    if (!s) return fail(s.error());
    // A module with no repository or no known Head has nothing to be compared with and is passed
    // over.
    if (!s->Repository.empty() && !s->Head.empty() && s->BuiltFrom != s->Head) stale.emplace_back(name, *s);
  }
  if (stale.empty()) {
    out << "every module the vesk holds is what its source last had\n";
    return {};
  }
  out << fmt::format("{} module(s) behind their source:\n", stale.size());
  for (const auto& [name, s] : stale) out << fmt::format("  {}  {} < {}\n", name, first8(s.BuiltFrom), first8(s.Head));
  out << "\n";
  std::vector<std::string> failed;
  for (const auto& [name, s] : stale) {
    out << "--- " << name << "\n";
    // The recorded path and ref are reused, so a module built from a branch is rebuilt from that
    // branch. The final false makes this a real build, which records and registers its result.
    BuildAsked a{{s.Repository, s.Seat}, s.Path, s.Ref, wait, false};
    // One failure is printed and remembered while the remaining modules are still tried; the
    // command as a whole then fails with the names, joined as "web, dns".
    if (Status st = buildOne(ctx, stores, out, err, a); !st) {
      out << "  " << st.error().text() << "\n";
      failed.push_back(name);
    }
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    return fail(errorf("{} of {} could not be built: {}", failed.size(), stale.size(), names));
  }
  out << fmt::format("\n{} module(s) built. `push --behind` sends them to the machines running them\n", stale.size());
  return {};
}

}  // namespace

// Sends one tool call over the current bus and prints the answer as a single line of JSON.
// Arguments are checked before connecting, so a usage mistake costs no connection.
Status askCommand(Call& call) {
  std::vector<std::string> words, flagWords;
  bool inFlags = false;
  // From the first word that starts with "-", everything goes to the flag parser, so module, tool
  // and arguments have to come before the flags. In `ask web status --wait 5s` the words are "web"
  // and "status".
  for (const auto& w : call.args) {
    if (!inFlags && w.starts_with("-")) inFlags = true;
    (inFlags ? flagWords : words).push_back(w);
  }
  FlagSet flags("ask", &call.err);
  Duration* wait = flags.duration("wait", std::chrono::seconds(60), "how long to wait for the module's answer");
  VESK_TRY(flags.parse(flagWords));
  if (!flags.rest().empty() || words.size() < 2 || words.size() > 3) return fail(kAskUsage);
  std::string arguments = words.size() == 3 ? words[2] : "";
  if (!arguments.empty() && !link::IsJSON(arguments)) return fail(errorf("the arguments are not JSON: {}", arguments));
  // An argument given as an empty string is refused, whereas leaving it out is allowed and hands
  // Ask an empty text. The word count is what tells the two apart.
  if (words.size() == 3 && arguments.empty()) return fail(errorf("the arguments are not JSON: {}", arguments));
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<link::Amqp> bus, link::Connect(call.ctx, &call.err));
  struct Closing {
    link::Amqp& bus;
    ~Closing() { bus.Close(); }
  } closing{*bus};
  VESK_ASSIGN_OR_RETURN(link::Asked answer, link::Ask(call.ctx, *bus, words[0], words[1], *wait, arguments));
  // The result is printed as the runtime wrote it; a line break between its tokens (JSON text
  // holds none elsewhere) becomes a space, so the answer stays one line.
  std::string result = answer.Result;
  std::replace_if(
      result.begin(), result.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  auto line = link::Write(link::Answer{result, answer.Error});
  if (!line)
    return fail(errorf("{}.{} answered with something unreadable: its result is not JSON", words[0], words[1]));
  call.out << *line << "\n";
  // The answer is printed before this check, so a caller reading the output gets the module's
  // error as JSON as well as a failed command.
  if (!answer.Error.empty()) return fail(errorf("{}.{} answered with an error: {}", words[0], words[1], answer.Error));
  return {};
}

// Reads the flags and picks between two routes: buildBehind for modules already recorded, or
// buildOne for a single named repository. The stores are opened after the arguments have been
// checked.
Status buildCommand(Call& call) {
  FlagSet flags("build", &call.err);
  std::string* ref = flags.text("ref", "", "the branch, tag or commit to build");
  std::string* path = flags.text("path", "", "the module's directory inside the repository");
  Duration* wait = flags.duration("wait", std::chrono::minutes(10), "how long to wait for a builder to answer");
  bool* dryRun = flags.boolean("dry-run", false, "build and print the manifest, recording nothing");
  bool* self = flags.boolean("self", false, "the repository is a path on the forge holding the git seat");
  bool* behind = flags.boolean("behind", false, "every module the vesk holds older than its source has");
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> words, parseAround(flags, call.args));
  if (*behind) {
    if (!words.empty() || *self) {
      return fail(
          "build <repository> or build --behind, not both: one names a repository and the other asks which need "
          "building");
    }
    VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
    return buildBehind(call.ctx, *stores, call.out, call.err, *wait);
  }
  if (words.size() != 1) return fail(kBuildUsage);
  BuildAsked a;
  a.Source.Repository = words[0];
  a.Path = *path;
  a.Ref = *ref;
  a.Wait = *wait;
  a.DryRun = *dryRun;
  if (*self) {
    // The trimmed copy serves only to detect an empty path; the word itself is passed on as typed.
    // A colon marks a URL or a host:path address, and a leading slash a local path, so both are
    // refused. "ulvert/app/" is accepted, since clonedFromSeat strips the trailing slash.
    std::string trimmed = words[0];
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(trimmed.begin());
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    if (words[0].find(':') != std::string::npos || words[0].starts_with("/") || trimmed.empty()) {
      return fail(
          errorf("--self takes the repository's path on the forge, such as ulvert/vesk-catalog, and {} is not "
                 "one — without --self it is built from exactly what is given",
                 quote(words[0])));
    }
    // A non-empty Seat is what makes buildOne resolve the path through clonedFromSeat instead of
    // using it as the clone address.
    a.Source.Seat = "git";
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  return buildOne(call.ctx, *stores, call.out, call.err, a);
}

Status buildsCommand(Call& call) {
  FlagSet flags("builds", &call.err);
  int64_t* n = flags.integer("n", 20, "how many to show");
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> words, parseAround(flags, call.args));
  if (words.size() > 1) return fail(kBuildsUsage);
  const std::string module = words.empty() ? "" : words[0];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  // Clamped before the cast so that a 64-bit count cannot overflow an int: -5 becomes 0 and
  // 5000000 becomes 1000000.
  int limit = *n < 0 ? 0 : (*n > 1000000 ? 1000000 : static_cast<int>(*n));
  VESK_ASSIGN_OR_RETURN(auto builds, inventory::Builds(call.ctx, stores->Inventory(), module, limit));
  if (builds.empty()) {
    if (module.empty()) call.out << "nothing has been built yet\n";
    else call.out << "nothing has been built for " << module << "\n";
    return {};
  }
  for (const auto& b : builds) {
    std::string at;
    if (b.At) {
      time_t secs = std::chrono::system_clock::to_time_t(*b.At);
      // localtime_r fills this local struct, so times are shown in the zone of the machine running
      // the command. The format gives 16 characters, such as "2024-05-01 13:45", which fits the
      // buffer with its terminator.
      struct tm tm {};
      localtime_r(&secs, &tm);
      char text[32];
      strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
      at = text;
    }
    call.out << fmt::format("{:<18} {:<14} {:<10} {}\n", b.Module.empty() ? "?" : b.Module,
                            b.Worked() ? "built " + first8(b.Commit) : "failed", b.On, at);
    call.out << "    " << b.Repository;
    if (!b.Ref.empty()) call.out << " at " << b.Ref;
    call.out << "\n";
    for (const auto& m : b.Made) call.out << fmt::format("    {:<10} {}\n", m.Kind, m.Reference);
    // Just the first line of the failure is shown. Without a line break find returns npos, and
    // substr then yields the whole text.
    if (!b.Worked()) call.out << "    " << b.Failed.substr(0, b.Failed.find('\n')) << "\n";
  }
  return {};
}

// Creates a broker account for a build machine, then either seals the credential for a module on a
// named machine or prints it once. Settings, destination and name are checked before the account
// exists, since the password is kept nowhere else in readable form.
Status builderCommand(Call& call) {
  FlagSet flags("builder", &call.err);
  std::string* node = flags.text("node", "",
                                 "the machine that will run it, so the vesk delivers the credential instead of "
                                 "printing it");
  std::string* module = flags.text("module", "builder", "the module on that machine that will read it");
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> words, parseAround(flags, call.args));
  if (words.size() != 2 || words[0] != "issue") return fail(kBuilderUsage);
  const std::string& name = words[1];
  VESK_ASSIGN_OR_RETURN(broker::Management management, broker::ManagementFromEnvironment());
  std::unique_ptr<Stores> stores;
  std::string address;
  // A failure is held here and not returned, because the broker's settings matter only when --node
  // asks for delivery. Without it, the printed instructions make do with the address alone, or
  // with none.
  auto where = broker::FromEnvironment();
  VESK_ASSIGN_OR_RETURN(std::string known, envfile::Placed(broker::kAddressVariable, &call.err));
  if (!node->empty()) {
    // Where the credential goes is settled before an account is made.
    if (!where) return fail(wrap(where.error(), "cannot deliver a credential without knowing where the broker is"));
    VESK_ASSIGN_OR_RETURN(stores, openStores(call.ctx));
    VESK_ASSIGN_OR_RETURN(address,
                          brokerReachableAt(call.ctx, stores->Inventory(), where->Address, where->Fingerprint, *node));
  }
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return fail("cannot generate a broker password: libsodium cannot start");
  std::string raw(32, '\0');
  randombytes_buf(raw.data(), raw.size());
  // The encoded text is placed between ":" and "@" in the broker URL without escaping, so the
  // encoding must not produce characters such as "/" or "@". The raw bytes are wiped as soon as
  // they are encoded, while the text stays until the command ends.
  std::string password = secrets::base64URL(raw);
  secrets::wipe(raw);
  secrets::Wiped forget(password);
  broker::ManagementClient client(management);
  // Only the accounts on record may report builds: it is recorded before it is made.
  VESK_TRY(broker::CheckAccountName(name));
  // With --node the stores were already opened to work out the address, and that same handle is
  // reused.
  if (!stores) {
    VESK_ASSIGN_OR_RETURN(stores, openStores(call.ctx));
  }
  // A name already in use stops the command here, before a record is written or the broker is
  // contacted.
  VESK_TRY(inventory::AccountIsFree(call.ctx, stores->Inventory(), {"build machine", "", name}));
  VESK_TRY(inventory::RecordBuildMachine(call.ctx, stores->Inventory(), name));
  VESK_TRY(client.CreateBuilderAccount(name, password));
  call.out << fmt::format("broker account {} created, scoped to the {} queue and the {} exchange\n\n", name, "builds",
                          "vesk");
  if (!node->empty()) {
    // The module receives a JSON object whose url holds the account, password and address;
    // fingerprint is left out when there is none. The serialised text contains the password too,
    // so it gets its own wipe guard.
    nlohmann::ordered_json credential;
    credential["url"] = "amqps://" + name + ":" + password + "@" + address + "/";
    if (!where->Fingerprint.empty()) credential["fingerprint"] = where->Fingerprint;
    std::string text = credential.dump();
    secrets::Wiped forgetText(text);
    VESK_TRY(inventory::AcceptSecretForModule(call.ctx, stores->Inventory(), *node, *module, "broker", text));
    call.out << fmt::format("  sealed to {}, for the {} module. It arrives with the next push.\n", *node, *module);
    call.out << fmt::format("  run `push {}` to send it\n", *node);
    return {};
  }
  // With a known address the whole setting can be printed ready to paste. Otherwise the password
  // is shown alone, and the operator has to supply the broker's address.
  if (!known.empty()) {
    call.out << fmt::format("  VESK_BROKER_AMQP=amqps://{}:{}@{}/\n\n", name, password, known);
  } else {
    call.out << fmt::format("  the password is {}\n\n", password);
    call.out << fmt::format("  This control plane has no {}, so it cannot say where the broker is.\n",
                            broker::kAddressVariable);
    call.out << "  Put the password in VESK_BROKER_AMQP on the build machine.\n\n";
  }
  call.out << "This is the only time it is shown.\n";
  return {};
}

}  // namespace vesk::controller
