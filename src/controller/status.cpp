// status [--json]: what is wrong, what is quiet and what is out of date, as a report for a person
// or as one JSON document.
#include "controller/status.h"

#include <time.h>

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "controller/commands.h"
#include "controller/network.h"
#include "controller/planned.h"

namespace vesk::controller {

namespace {

using json = nlohmann::json;

// A commit shorter than eight characters is given whole, and an empty one stays empty.
std::string shortCommit(const std::string& commit) { return commit.substr(0, std::min<size_t>(8, commit.size())); }

// The error text with every line after the first indented by two spaces.
std::string indented(const std::string& text) {
  // The first line gets no indent because the caller's format string already supplies it: "a\nb"
  // becomes "a\n  b".
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

std::string firstLine(std::string_view text) {
  // With no line feed, end is npos and substr takes the whole text.
  auto end = text.find('\n');
  return std::string(trimSpace(text.substr(0, end)));
}

// Trailing line feeds are dropped first so they add no blank entries, while blank lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b". Empty text still gives one empty line, so the result is
// never empty.
std::vector<std::string> textLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    auto end = text.find('\n');
    out.emplace_back(trimSpace(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string minuteOf(TimePoint t) { return formatLocal(t, "%Y-%m-%d %H:%M"); }

std::vector<std::string> Answers::Adopted() const {
  std::vector<std::string> out;
  for (const auto& n : Nodes) {
    if (n.Adopted) out.push_back(n.Name);
  }
  return out;
}

// Adopted machines do not count against this. Missing needs no test of its own, since
// theThreeQuestions fills it only for machines that are also in Waiting.
bool Answers::AllWell() const {
  return Wrong.empty() && Quiet.empty() && Behind.empty() && Waiting.empty() && Refused.empty() && Network.empty();
}

std::vector<inventory::Node> quietAmong(const std::vector<inventory::Node>& nodes, TimePoint now) {
  std::vector<inventory::Node> out;
  for (const auto& n : nodes) {
    // A node with no known silence counts as quiet; one silent for exactly kQuietAfter does not
    // yet.
    auto silent = n.Silent(now);
    if (!silent || *silent > kQuietAfter) out.push_back(n);
  }
  return out;
}

// Gathers the answers so that one machine's trouble does not hide the rest: a node that cannot be
// planned goes into Refused and a failed network computation into Network, and the work goes on. A
// failing inventory read, a planner that cannot be made or a cancelled context ends it with an
// error instead.
Result<Answers> theThreeQuestions(const Context& ctx, Stores& stores, const PlannerMaker& plannerMaker) {
  inventory::Inventory& inv = stores.Inventory();
  Answers a;
  // One moment serves both to judge who is quiet and, later in statusText, to say how long ago
  // each was heard from, so the two agree.
  a.At = std::chrono::system_clock::now();
  VESK_ASSIGN_OR_RETURN(a.Wrong, inventory::NotDoingWhatTheyWereTold(ctx, inv));
  VESK_ASSIGN_OR_RETURN(a.Nodes, inventory::Nodes(ctx, inv));
  a.Quiet = quietAmong(a.Nodes, a.At);
  VESK_ASSIGN_OR_RETURN(a.Behind, inventory::Behind(ctx, inv));

  // Every node planned through one planner, so the vesk is read once for all of them.
  VESK_ASSIGN_OR_RETURN(auto planner, plannerMaker(ctx, stores));
  for (const auto& n : a.Nodes) {
    auto plan = planner->planned(ctx, n.Name);
    if (plan) continue;
    // Once the context is done, a failed plan says nothing about the node, so the cancellation is
    // returned rather than recorded as a refusal.
    if (ctx.done()) return fail(ctx.err());
    a.Refused[n.Name] = plan.error().text();
  }
  std::map<std::string, Prediction> would;
  // Called on the spot, so that the early returns of the macro inside leave only the lambda. The
  // error then ends up in Network rather than ending the whole status.
  auto sendable = [&]() -> Result<std::map<std::string, Prediction>> {
    // The private network from the same plans.
    VESK_ASSIGN_OR_RETURN(planning::Generators network, generators(ctx, stores.Inventory(), *planner));
    // A node left off the network cannot be sent anything: it is unresolved, with the reason.
    for (const auto& [_, g] : network) {
      auto net = std::dynamic_pointer_cast<const overlay::Generator>(g);
      if (!net) continue;
      // emplace keeps an entry that is already there, so a node that also failed planning keeps
      // its planning error as the reason.
      for (const auto& [node, why] : net->LeftOff())
        a.Refused.emplace(node, "it is left off the private network: " + why);
    }
    return wouldSend(ctx, *planner, a.Nodes, network);
  }();
  if (sendable) {
    would = std::move(*sendable);
  } else {
    if (ctx.done()) return fail(ctx.err());
    // would stays empty here, so no machine can be listed as waiting; the text kept in Network is
    // what stops AllWell from claiming that everything is current.
    a.Network = sendable.error().text();
  }
  VESK_ASSIGN_OR_RETURN(a.Waiting, waitingAmong(ctx, inv, would));
  for (const auto& m : a.Waiting) {
    // Looked up only for waiting machines, which lets statusText print Missing inside its waiting
    // section without losing an entry.
    if (auto p = would.find(m.Node); p != would.end() && !p->second.Missing.empty())
      a.Missing[m.Node] = p->second.Missing;
  }
  VESK_ASSIGN_OR_RETURN(a.Reported, inventory::LastReports(ctx, inv));
  for (const auto& [module, on] : a.Behind) {
    VESK_ASSIGN_OR_RETURN(a.Sources[module], inventory::SourceOf(ctx, inv, module));
  }
  return a;
}

// Each section appears only when it has something to tell and ends with a blank line. Every list
// that AllWell tests has a section here, so either one of those is printed or the closing all-well
// line is.
std::string statusText(const Answers& a) {
  std::string out;
  if (!a.Refused.empty()) {
    out +=
        fmt::format("{} machine(s) cannot be worked out at all, so nothing can be sent to them:\n\n", a.Refused.size());
    for (const auto& [node, text] : a.Refused) {
      out += fmt::format("  {}\n", node);
      // The error is split so that each of its lines gets the same indent; the lines are trimmed,
      // so indentation within the error is lost.
      for (const auto& line : textLines(text)) out += fmt::format("    {}\n", line);
    }
    out += "\n";
  }
  if (!a.Network.empty()) {
    out += fmt::format("the private network could not be computed:\n  {}\n\n", indented(a.Network));
  }
  if (!a.Wrong.empty()) {
    out += fmt::format("{} machine(s) are not doing what they were told:\n\n", a.Wrong.size());
    for (const auto& d : a.Wrong) {
      // The widths pad but do not cut: a name longer than 18 characters pushes the rest of its
      // line to the right. The detail lines below pad an empty string to the same width to line up
      // under the outcome.
      out += fmt::format("  {:<18} {:<9} {}\n", d.Node, d.Outcome, minuteOf(d.At));
      if (!d.Refused.empty()) out += fmt::format("  {:<18} {}\n", "", firstLine(d.Refused));
      for (const auto& f : d.Failed) out += fmt::format("  {:<18} {}: {}\n", "", f.ID, firstLine(f.Error));
      // Since is read below without a test, so this relies on Stuck() holding only when Since is
      // set.
      if (d.Stuck()) {
        out += fmt::format("  {:<18} stuck: the same failure {} times since {} — it will not fix itself\n", "", d.Times,
                           minuteOf(*d.Since));
      }
    }
    out += "\n";
  }
  if (!a.Quiet.empty()) {
    std::vector<std::string> entries;
    for (const auto& n : a.Quiet) {
      entries.push_back(fmt::format("{} ({})", n.Name, inventory::HeardFrom(n.LastSeen, a.At)));
    }
    out += fmt::format("{} machine(s) not heard from lately:\n  {}\n\n", a.Quiet.size(), joinWords(entries, "\n  "));
  }
  if (!a.Behind.empty()) {
    out += fmt::format("{} module(s) behind their source:\n\n", a.Behind.size());
    for (const auto& [module, on] : a.Behind) {
      inventory::Source s;
      // A module with no entry in Sources keeps the default Source rather than failing the report.
      if (auto it = a.Sources.find(module); it != a.Sources.end()) s = it->second;
      out += fmt::format("  {:<18} holds {}, source has {}\n", module, shortCommit(s.BuiltFrom), shortCommit(s.Head));
      if (on.empty()) {
        out += fmt::format("  {:<18} assigned to nothing\n", "");
      } else {
        out += fmt::format("  {:<18} running on {}\n", "", joinWords(on, ", "));
      }
    }
    out += "\n  `build --behind` builds them; `push --behind` sends them on\n\n";
  }
  if (!a.Waiting.empty()) {
    std::vector<std::string> before, never;
    // The conditional yields a reference to one of the two vectors, so push_back adds to that
    // vector and not to a copy.
    for (const auto& m : a.Waiting) (m.Never ? never : before).push_back(m.Node);
    if (!before.empty()) {
      out += fmt::format("{} machine(s) are not running what the vesk would send them:\n  {}\n", before.size(),
                         joinWords(before, ", "));
    }
    if (!never.empty()) {
      out += fmt::format("{} machine(s) have never been sent anything:\n  {}\n", never.size(), joinWords(never, ", "));
    }
    for (const auto& [node, missing] : a.Missing) {
      for (const auto& what : missing) out += fmt::format("  {}: {}\n", node, what);
    }
    out += "\n  `push --behind` sends them\n\n";
  }
  // Adoption is not a fault, so this section can stand together with the all-well line below.
  if (auto adopted = a.Adopted(); !adopted.empty()) {
    out += fmt::format("{} machine(s) adopted: {}\n\n  `converge <node>` previews the flip\n\n", adopted.size(),
                       joinWords(adopted, ", "));
  }
  if (a.AllWell()) {
    out += fmt::format(
        "{} machine(s), all doing what they were told, all heard from, running what the vesk would send them, and "
        "every module current with its source\n",
        a.Nodes.size());
  }
  return out;
}

// The lists are written even when empty, so a reader can count on those keys; "network" and
// "adopted" appear only when there is something in them. Refusals and errors are given in full,
// where statusText cuts those of a machine in Wrong to their first line.
Result<std::string> statusAsJSON(const Answers& a) {
  json doc = json::object();
  json wrong = json::array();
  for (const auto& d : a.Wrong) {
    json m = {{"node", d.Node},         {"outcome", d.Outcome}, {"applied", d.Applied},
              {"at", formatTime(d.At)}, {"times", d.Times},     {"stuck", d.Stuck()}};
    if (!d.Refused.empty()) m["refused"] = d.Refused;
    if (!d.Failed.empty()) {
      json failed = json::array();
      for (const auto& f : d.Failed) failed.push_back({{"id", f.ID}, {"error", f.Error}});
      m["failed"] = std::move(failed);
    }
    if (d.Since) m["since"] = formatTime(*d.Since);
    wrong.push_back(std::move(m));
  }
  doc["wrong"] = std::move(wrong);

  json quiet = json::array();
  for (const auto& n : a.Quiet) {
    json m = {{"node", n.Name}};
    // A node never heard from has no "lastSeen" key at all, rather than a null.
    if (n.LastSeen) m["lastSeen"] = formatTime(*n.LastSeen);
    quiet.push_back(std::move(m));
  }
  doc["quiet"] = std::move(quiet);

  json behind = json::array();
  for (const auto& [module, on] : a.Behind) {
    inventory::Source s;
    if (auto it = a.Sources.find(module); it != a.Sources.end()) s = it->second;
    json m = {{"module", module}, {"builtFrom", s.BuiltFrom}, {"head", s.Head}};
    // A module assigned to nothing has null here, not an empty list.
    m["on"] = on.empty() ? json(nullptr) : json(on);
    behind.push_back(std::move(m));
  }
  doc["behind"] = std::move(behind);

  json waiting = json::array();
  for (const auto& w : a.Waiting) {
    json m = {{"node", w.Node}, {"never", w.Never}};
    if (!w.Never && w.SentAt) m["sent"] = formatTime(*w.SentAt);
    if (auto missing = a.Missing.find(w.Node); missing != a.Missing.end()) m["missing"] = missing->second;
    waiting.push_back(std::move(m));
  }
  doc["waiting"] = std::move(waiting);

  // The last reports appear only in this document; statusText does not print them.
  json reported = json::array();
  for (const auto& r : a.Reported) {
    json m = {{"node", r.Node}, {"outcome", r.Outcome}, {"current", r.Current}};
    if (r.At) m["at"] = formatTime(*r.At);
    if (r.Sent) m["sent"] = formatTime(*r.Sent);
    reported.push_back(std::move(m));
  }
  doc["reported"] = std::move(reported);

  json unresolved = json::array();
  for (const auto& [node, problem] : a.Refused) unresolved.push_back({{"node", node}, {"problem", problem}});
  doc["unresolved"] = std::move(unresolved);

  if (!a.Network.empty()) doc["network"] = a.Network;
  doc["machines"] = a.Nodes.size();
  if (auto adopted = a.Adopted(); !adopted.empty()) doc["adopted"] = adopted;
  // dump throws on a string that is not valid UTF-8, and error texts from machines end up in the
  // document as they are, so this is turned into an ordinary error.
  try {
    return doc.dump(2) + "\n";
  } catch (const std::exception&) {
    return fail("the status cannot be written as JSON: a text in it is not valid UTF-8");
  }
}

Status statusCommand(Call& call) {
  FlagSet fs("status", &call.err);
  bool* asJSON = fs.boolean("json", false, "the same answers, for something other than a person");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (!words.empty()) return fail("status [--json]");
  // The document is the whole of standard output; what is said along the way goes to err.
  if (*asJSON) call.ctx = withNotices(call.ctx, call.err);
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_ASSIGN_OR_RETURN(Answers answers, theThreeQuestions(call.ctx, *stores));
  if (*asJSON) {
    // The document is complete before anything is written, so a failure leaves standard output
    // empty rather than holding half a document.
    VESK_ASSIGN_OR_RETURN(std::string doc, statusAsJSON(answers));
    call.out << doc;
    return {};
  }
  // Trouble found among the machines does not make the command fail; only being unable to work out
  // or write the answers does.
  call.out << statusText(answers);
  return {};
}

}  // namespace vesk::controller
