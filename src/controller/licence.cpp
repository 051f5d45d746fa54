// licence add | list | use | release | key | manager | set-grant | refresh | submit-refresh |
// forget: model-access licences, who uses each, and the keys the vesk seals to them. Keys are
// read from a file or standard input, sealed and forgotten; nothing here prints one. And what
// licences give planning.
#include <iostream>
#include <iterator>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "base/text.h"
#include "base/wire.h"
#include "catalogue/json.h"
#include "controller/commands.h"
#include "controller/licensing.h"
#include "controller/stores.h"
#include "envfile/envfile.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "licences/licences.h"
#include "secrets/codec.h"

namespace vesk::controller {

namespace {

// The answer to a bare `licence`. It repeats the words that licenceCommand dispatches on, so a new
// word has to be added here, in that chain and in its closing refusal.
constexpr std::string_view kWords = "licence add|list|use|release|key|manager|set-grant|refresh|submit-refresh|forget";

// The words after the licence word, with the flags of fs parsed wherever they stand.
Result<std::vector<std::string>> words(Call& call, FlagSet& fs) {
  // Dropping the first word needs a non-empty args. licenceCommand refuses an empty list before it
  // calls a handler, so the subspan stays in range.
  return parseAround(fs, std::span<const std::string>(call.args).subspan(1));
}

// A secret read from somewhere, trimmed; the untrimmed copy is wiped.
std::string trimmed(std::string& raw) {
  // The copy has to be made before the wipe, since trimSpace only looks into raw. Afterwards the
  // caller's raw is spent, and the returned copy is the caller's to wipe.
  std::string out(trimSpace(raw));
  secrets::wipe(raw);
  return out;
}

// All of standard input.
Result<std::string> allOfStandardInput() {
  std::string all{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) return fail("standard input could not be read");
  std::cin.clear();
  return all;
}

// What a value of the wrong kind is, for the refusal of a document.
std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    // The signed, unsigned and floating kinds all land here, so 5 and 5.5 are both "a number".
    default: return "a number";
  }
}

// The JSON object of text; the error says why it is not one.
Result<nlohmann::json> jsonObject(std::string_view text) {
  auto read = wire::parse(text);
  if (!read) {
    std::string_view why = read.error().text();
    // The callers wrap the reason in their own "... is not JSON", so the parser's prefix, 16
    // characters long, is cut to keep the message from saying it twice.
    if (why.starts_with("it is not JSON: ")) why.remove_prefix(16);
    return fail(std::string(why));
  }
  nlohmann::json doc = std::move(*read);
  // Text can be valid JSON and still be refused: [1] parses, then fails here as "an array".
  // Callers may therefore read members without testing the kind again.
  if (!doc.is_object()) return fail(fmt::format("a JSON object was expected, and this is {}", kindOf(doc)));
  return doc;
}

// The sealed refresh token document {"sealed", "manager_key"}.
struct SealedGrant {
  std::string Sealed;
  std::string ManagerKey;
};

Result<SealedGrant> sealedGrant(std::string_view text) {
  auto doc = jsonObject(text);
  if (!doc) return fail(wrap(doc.error(), "the sealed refresh token is not JSON"));
  SealedGrant g;
  // Each key is paired with a pointer into g, so one loop fills both fields and both get the same
  // error wording.
  for (auto [key, out] : {std::pair{"sealed", &g.Sealed}, std::pair{"manager_key", &g.ManagerKey}}) {
    if (auto s = wire::text(*doc, key, *out); !s) return fail(wrap(s.error(), "the sealed refresh token is not JSON"));
  }
  // Trimming comes before the empty test, so a part holding only blanks counts as missing. It also
  // drops a line break left at the end of a pasted value.
  g.Sealed = std::string(trimSpace(g.Sealed));
  g.ManagerKey = std::string(trimSpace(g.ManagerKey));
  if (g.Sealed.empty() || g.ManagerKey.empty()) {
    return fail("a sealed refresh token is {sealed, manager_key}, and one part is missing");
  }
  return g;
}

Result<SealedGrant> sealedGrantFrom(const std::string& file) {
  std::string raw;
  // An empty name means standard input. A caller that has already used standard input for
  // something else must pass a real file name.
  if (file.empty()) {
    VESK_ASSIGN_OR_RETURN(raw, allOfStandardInput());
  } else {
    VESK_ASSIGN_OR_RETURN(raw, envfile::readFile(file));
  }
  return sealedGrant(raw);
}

// The inventory's sealing keys, for sealing to holders.
licences::SealingKeys keysOf(inventory::Inventory& inv) {
  // The returned function holds inv by reference, so the inventory must stay open for as long as
  // the function is used. The callers here pass it straight into one call while their stores are
  // alive.
  return [&inv](const Context& ctx, const std::string& node) { return inventory::SealingKeyOf(ctx, inv, node); };
}

// The node and the module must be in the inventory before a licence names them.
Status known(const Context& ctx, const std::string& node, const std::string& module) {
  VESK_ASSIGN_OR_RETURN(auto inv, openInventory(ctx));
  // The checks run inside a lambda because VESK_TRY returns early: it leaves only the lambda, and
  // the Close below still runs when the node or the module is refused.
  auto checked = [&]() -> Status {
    VESK_TRY(inventory::SealingKeyOf(ctx, *inv, node));
    VESK_TRY(inventory::Provided(ctx, *inv, module));
    return {};
  }();
  inv->Close();
  return checked;
}

Status add(Call& call) {
  FlagSet fs("licence add", &call.err);
  std::string* serves =
      fs.text("serves", "", "JSON a consumer must know that is not secret, such as a base URL or a model");
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 2) return fail(R"(licence add <vendor> <name> [--serves '{"model":"..."}'])");
  const std::string &vendor = (*w)[0], &name = (*w)[1];
  std::string servesText;
  // A blank --serves counts as not given and records an empty text. Anything else must be a JSON
  // object.
  if (!trimSpace(*serves).empty()) {
    auto doc = jsonObject(*serves);
    if (!doc) return fail(wrap(doc.error(), "--serves is not JSON"));
    // What is recorded is the parsed document written out again, not the words as typed: spacing
    // goes and keys are sorted, so { "model": "m", "base": "u" } becomes {"base":"u","model":"m"}.
    servesText = doc->dump();
  }
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  // The status is kept instead of returned at once, so that the store is closed on failure too.
  // The same pattern recurs in the other commands that open the licences store directly.
  Status s = licences::Add(call.ctx, *l, name, vendor, servesText);
  l->Close();
  VESK_TRY(s);
  call.out << fmt::format(
      "{} ({}) recorded. Nothing uses it yet, and it has no key:\n  licence use {} <node> <module>\n  licence key {}\n",
      name, vendor, name, name);
  return {};
}

Status list(Call& call) {
  if (call.args.size() != 1) return fail("licence list");
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  // The book is read whole, so the store can be closed before the printing starts and before the
  // result is tested.
  auto book = licences::Book::Read(call.ctx, *l);
  l->Close();
  if (!book) return fail(book.error());
  if (book->licences().empty()) {
    call.out << "this vesk holds no licences\n";
    return {};
  }
  for (const licences::Licence& lic : book->licences()) {
    call.out << fmt::format("{}  ({})\n", lic.Name, lic.Vendor);
    bool any = false;
    // Holders come as one flat list, so it is walked once per licence and filtered by name. A
    // licence whose name matches no holder gets the "nobody uses it" line.
    for (const licences::Holder& h : book->holders()) {
      if (h.Licence != lic.Name) continue;
      any = true;
      // An empty Sealed means that the use is recorded but no key has been sealed for that holder
      // yet.
      call.out << fmt::format("  {} on {}: {}\n", h.Module, h.Node,
                              h.Sealed.empty() ? "has no key — supply it again with `licence key " + lic.Name + "`"
                                               : std::string("has a key"));
    }
    if (!any) call.out << "  nobody uses it\n";
  }
  return {};
}

// Serves both `licence use` and `licence release`, which take the same three words; using_ picks
// the word in the messages, the inventory check and the act.
Status use(Call& call, bool using_) {
  const std::string word = using_ ? "use" : "release";
  FlagSet fs("licence " + word, &call.err);
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 3) return fail(fmt::format("licence {} <name> <node> <module>", word));
  const std::string &name = (*w)[0], &node = (*w)[1], &module = (*w)[2];
  // Only a new use is checked against the inventory. A release skips the check, so a use can still
  // be taken back after its node or module has left the inventory.
  if (using_) VESK_TRY(known(call.ctx, node, module));
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  // The lambda returns the text to print instead of printing it, so nothing is announced until
  // every step has succeeded, and the store is closed whichever step fails.
  auto done = [&]() -> Result<std::string> {
    if (!using_) {
      VESK_TRY(licences::StopUsing(call.ctx, *l, name, node, module));
      return fmt::format("{} on {} no longer uses {}. Its copy of the key goes on the next push\n", module, node, name);
    }
    VESK_TRY(licences::Use(call.ctx, *l, name, node, module));
    std::string said = fmt::format("{} on {} uses {}.\n", module, node, name);
    // Asked after the use is recorded, to learn whether this holder already has a sealed key. An
    // empty answer is not an error: the use stands, and the user is told to supply the key again.
    VESK_ASSIGN_OR_RETURN(std::string key, licences::KeyFor(call.ctx, *l, name, node, module));
    if (key.empty()) {
      said += fmt::format(
          "  It has no key yet — the vesk discarded the plaintext when it was supplied and cannot seal another. "
          "Supply it again:\n  licence key {}\n",
          name);
    }
    return said;
  }();
  l->Close();
  if (!done) return fail(done.error());
  call.out << *done;
  return {};
}

Status key(Call& call) {
  FlagSet fs("licence key", &call.err);
  std::string* file = fs.text("file", "", "read the key from a file instead of standard input");
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 1) return fail("licence key <name> [--file <path>]");
  const std::string& name = (*w)[0];
  std::string raw;
  if (!file->empty()) {
    VESK_ASSIGN_OR_RETURN(raw, envfile::readFile(*file));
  } else {
    // The prompt goes to the error stream, so standard output carries only the result.
    call.err << "reading the key from standard input; it is not echoed anywhere\n";
    // Only the first line is taken. Input that ends without a line break still succeeds as long as
    // it held at least one character, so a key piped in without a newline is accepted.
    if (!std::getline(std::cin, raw)) {
      // The end-of-input flag must be read before clear() resets it, or the message could not tell
      // an ended input from one that could not be read.
      bool ended = std::cin.eof();
      std::cin.clear();
      if (raw.empty()) {
        return fail(errorf("nothing was given on standard input: {}",
                           ended ? "the input ended before anything was read" : "it could not be read"));
      }
    }
  }
  std::string value = trimmed(raw);
  secrets::Wiped forget(value);
  // The value is already trimmed, so a line of blanks is refused here as well, before any store is
  // opened.
  if (value.empty()) return fail("an empty key is not a key");

  // Sealing needs two contexts at once, the licences and the nodes' sealing keys, so both come
  // from one Stores that lives until the command returns.
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(licences::Licences * l, stores->Licences(call.ctx));
  // Accept reports a count next to its status because sealing goes holder by holder and can stop
  // partway.
  auto [sealed, status] = licences::Accept(call.ctx, *l, name, value, keysOf(stores->Inventory()));
  if (!status) {
    // With nothing sealed there is no partial work to explain, so the error goes out as it is. If
    // two holders were sealed before a third failed, the message below says 2 and tells the user
    // to repeat the command with the same key.
    if (sealed == 0) return status;
    // The first failure is kept as the cause, so it stays attached to the longer message.
    return fail(Error::withCause(
        fmt::format("{}\n\n{} holder(s) were sealed before this. Running `licence key {}` again with the same key "
                    "seals the rest and changes nothing for those already done",
                    status.error().text(), sealed, name),
        status.error()));
  }
  call.out << fmt::format("sealed to {} holder(s). The vesk has discarded the key and cannot read it back\n", sealed);
  call.out << "  run `push` to deliver it\n";
  return {};
}

Status manager(Call& call) {
  FlagSet fs("licence manager", &call.err);
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 3) return fail("licence manager <name> <node> <module>");
  const std::string &name = (*w)[0], &node = (*w)[1], &module = (*w)[2];
  // Blank words are the wrong shape, whatever the vesk holds: said before anything is looked up.
  if (trimSpace(node).empty() || trimSpace(module).empty())
    return fail("a manager needs a node and the module on it that refreshes");
  // The node and the module are looked up through a separate inventory that is closed again before
  // the licences store is opened.
  VESK_TRY(known(call.ctx, node, module));
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  Status s = licences::SetManager(call.ctx, *l, name, node, module);
  l->Close();
  VESK_TRY(s);
  call.out << fmt::format(
      "{} on {} holds and refreshes {}.\n  Its refresh token is sealed to {}'s key — readable by that node alone, "
      "not by any other node and not by this database. Put {} on the licence too so it is delivered the token:\n"
      "  licence use {} {} {}\n",
      module, node, name, node, module, name, node, module);
  return {};
}

Status setGrant(Call& call) {
  FlagSet fs("licence set-grant", &call.err);
  std::string* file = fs.text("file", "", "read the sealed refresh token from a file instead of standard input");
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 1) return fail("licence set-grant <name> [--file <path>]");
  const std::string& name = (*w)[0];
  // The document is read and both its parts are checked before the store is opened, so a malformed
  // one changes nothing.
  VESK_ASSIGN_OR_RETURN(SealedGrant g, sealedGrantFrom(*file));
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  // The sealed text is passed on as it came, together with the manager key named beside it. This
  // command does no opening or sealing of its own.
  Status s = licences::SetRefreshGrant(call.ctx, *l, name, g.Sealed, g.ManagerKey);
  l->Close();
  VESK_TRY(s);
  call.out << fmt::format(
      "{} now holds a refresh token for {}, sealed to that node's key and readable by it alone.\n"
      "  the control plane stored the box without opening it; run `push` to deliver it\n",
      "the manager", name);
  return {};
}

Status refresh(Call& call) {
  FlagSet fs("licence refresh", &call.err);
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 1) return fail("licence refresh <name>");
  const std::string& name = (*w)[0];
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(licences::Licences * l, stores->Licences(call.ctx));
  // No token is given on the command line: Refresh gets the licence's name and a way to look up
  // sealing keys, and returns how many holders were sealed to.
  VESK_ASSIGN_OR_RETURN(int64_t n, licences::Refresh(call.ctx, *l, name, keysOf(stores->Inventory())));
  call.out << fmt::format(
      "refreshed {}: a new access token sealed to {} holder(s), and the refresh token left with its manager.\n"
      "  run `push` to deliver it\n",
      name, n);
  return {};
}

Status submitRefresh(Call& call) {
  FlagSet fs("licence submit-refresh", &call.err);
  std::string* accessFile =
      fs.text("access-file", "", "read the new access token from a file instead of standard input");
  std::string* grantFile =
      fs.text("grant-file", "", "the rotated sealed refresh token, if the vendor rotated it; omit if it did not");
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 1) return fail("licence submit-refresh <name> [--access-file <path>] [--grant-file <path>]");
  const std::string& name = (*w)[0];
  std::string raw;
  if (!accessFile->empty()) {
    VESK_ASSIGN_OR_RETURN(raw, envfile::readFile(*accessFile));
  } else {
    // Standard input is read to its end here, unlike the single line `licence key` takes. Trimming
    // touches only the two ends, so a line break inside the text stays in the token.
    VESK_ASSIGN_OR_RETURN(raw, allOfStandardInput());
  }
  std::string token = trimmed(raw);
  secrets::Wiped forget(token);
  if (token.empty()) return fail("no access token was given, so there is nothing to seal");
  // Without --grant-file both parts stay empty, and those empty strings are what SubmitRefresh is
  // given. The closing message then says the refresh token was left unchanged.
  SealedGrant rotated;
  bool rotatedGiven = !grantFile->empty();
  if (rotatedGiven) {
    // The file name is known to be non-empty here, so sealedGrantFrom reads the file and does not
    // compete with the access token for standard input. A bad document ends the command before the
    // stores are opened.
    VESK_ASSIGN_OR_RETURN(rotated, sealedGrantFrom(*grantFile));
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(licences::Licences * l, stores->Licences(call.ctx));
  // One call carries both the new access token and the rotated grant, if there is one, so the two
  // are submitted together.
  VESK_ASSIGN_OR_RETURN(int64_t n, licences::SubmitRefresh(call.ctx, *l, name, token, rotated.Sealed,
                                                           rotated.ManagerKey, keysOf(stores->Inventory())));
  call.out << fmt::format(
      "submitted a refresh for {}: a new access token sealed to {} holder(s), and {}.\n"
      "  run `push` to deliver it\n",
      name, n,
      rotatedGiven ? "the rotated refresh token replaced the stored box, still readable by the "
                     "manager node alone"
                   : "the refresh token was left with its manager unchanged");
  return {};
}

Status forget(Call& call) {
  FlagSet fs("licence forget", &call.err);
  auto w = words(call, fs);
  if (!w) return fail(w.error());
  if (w->size() != 1) return fail("licence forget <name>");
  const std::string& name = (*w)[0];
  VESK_ASSIGN_OR_RETURN(auto l, openLicences(call.ctx));
  // Forgetting asks for no confirmation and does not look at who still uses the licence; the
  // message afterwards says that the holders' records went too.
  Status s = licences::Forget(call.ctx, *l, name);
  l->Close();
  VESK_TRY(s);
  call.out << fmt::format(
      "{} is forgotten, and every record of who held it with it.\n"
      "  The key itself is not the vesk's to revoke — do that where the licence was bought\n",
      name);
  return {};
}

// A licence's serves as a record's values.
Result<catalogue::Values> valuesOf(const licences::Licence& lic) {
  VESK_ASSIGN_OR_RETURN(catalogue::Json doc, catalogue::Json::Parse(lic.Serves));
  catalogue::Values out;
  // Text that is not JSON is an error, but valid JSON of another kind gives empty values.
  // {"model":"m","size":2} gives two values, named model and size.
  if (!doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) out.emplace(k, catalogue::Json(v));
  return out;
}

}  // namespace

// Picks the handler by the first word. The handlers receive the whole call, with that word still
// at args[0], and each checks its own word count.
Status licenceCommand(Call& call) {
  if (call.args.empty()) return fail(std::string(kWords));
  const std::string& w = call.args[0];
  if (w == "add") return add(call);
  if (w == "list") return list(call);
  if (w == "use") return use(call, true);
  if (w == "release") return use(call, false);
  if (w == "key") return key(call);
  if (w == "manager") return manager(call);
  if (w == "set-grant") return setGrant(call);
  if (w == "refresh") return refresh(call);
  if (w == "submit-refresh") return submitRefresh(call);
  if (w == "forget") return forget(call);
  return fail(
      errorf("licence {}; it is add, list, use, release, key, manager, set-grant, refresh, submit-refresh or forget",
             quote(w)));
}

void licenceSeams(Stores& stores, planning::Seams& seams) {
  // The book sits behind a shared pointer because each of the three seams below gets its own copy
  // of read. Through the pointer they all see one optional, so whichever seam is asked first fills
  // it for the others.
  auto book = std::make_shared<std::optional<licences::Book>>();
  auto read = [&stores, book](const Context& ctx) -> Result<const licences::Book*> {
    // If opening or reading fails, the optional stays empty and the next question tries again.
    // Once filled it is not read again, so a change made to the licences later in the same command
    // is not seen by planning.
    if (!*book) {
      VESK_ASSIGN_OR_RETURN(licences::Licences * l, stores.Licences(ctx));
      VESK_ASSIGN_OR_RETURN(licences::Book b, licences::Book::Read(ctx, *l));
      *book = std::move(b);
    }
    // Points into the shared optional. The pointer stays good while a seam is alive, because the
    // book is not replaced once it has been read.
    return &**book;
  };
  // Answers with two maps. The first lists all the vesk's licences whichever node is asked about;
  // the second maps each module on this node to the licence it uses. With licences A and B, and
  // only module m on n1 using A, n1 gets both records and m -> A, while n2 gets both records and
  // an empty second map.
  seams.Licences = [read](const Context& ctx, const std::string& node)
      -> Result<std::pair<std::map<std::string, std::vector<catalogue::Record>>,
                          std::map<std::string, std::map<std::string, catalogue::Record>>>> {
    VESK_ASSIGN_OR_RETURN(const licences::Book* b, read(ctx));
    std::map<std::string, std::vector<catalogue::Record>> records;
    std::map<std::string, std::map<std::string, catalogue::Record>> using_;
    if (b->licences().empty()) return std::pair{records, using_};
    std::map<std::string, catalogue::Record> byName;
    for (const licences::Licence& lic : b->licences()) {
      VESK_ASSIGN_OR_RETURN(catalogue::Values serves, valuesOf(lic));
      catalogue::Record r{lic.Name, std::move(serves)};
      // Copied here and moved on the next line. Swapping the two would put an emptied record in
      // the list.
      records[kModelAccess].push_back(r);
      byName.insert_or_assign(lic.Name, std::move(r));
    }
    for (const licences::Holder& h : b->holders()) {
      if (h.Node != node) continue;
      // A holder whose licence is not in the book is passed over without an error. The slot is
      // keyed by module and provision, so it holds one licence for each module.
      if (auto it = byName.find(h.Licence); it != byName.end()) using_[h.Module][kModelAccess] = it->second;
    }
    return std::pair{std::move(records), std::move(using_)};
  };
  seams.KeyFor = [read](const Context& ctx, const std::string& licence, const std::string& node,
                        const std::string& module) -> Result<std::string> {
    VESK_ASSIGN_OR_RETURN(const licences::Book* b, read(ctx));
    // Answered from the same book as the records, so the key and the use that planning sees come
    // from one reading.
    return b->keyFor(licence, node, module);
  };
  seams.ManagerPublicKeyFor = [read, &stores](const Context& ctx, const std::string& licence, const std::string& node,
                                              const std::string& module) -> Result<std::string> {
    VESK_ASSIGN_OR_RETURN(const licences::Book* b, read(ctx));
    auto [managerNode, managerModule] = b->managerOf(licence);
    // Not being the manager is an ordinary answer, an empty string, and not an error. Both words
    // must match: if chat on n1 is the manager, asking for web on n1 or for chat on n2 gives the
    // empty string.
    if (managerNode.empty() || managerNode != node || managerModule != module) return std::string();
    // The sealing key is taken from the inventory at the time of asking, not from the book, which
    // is why this seam also holds stores.
    return inventory::SealingKeyOf(ctx, stores.Inventory(), node);
  };
}

}  // namespace vesk::controller
