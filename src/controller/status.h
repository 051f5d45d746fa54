// status and the board: the three questions about the whole vesk (what is wrong, what is quiet,
// what is out of date), answered once from the inventory and written three ways: a report for a
// person, one JSON document, and the board's web page.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "inventory/modules.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "web/server.h"

namespace vesk::controller {

// How long a node may be silent before it counts as quiet.
inline constexpr std::chrono::hours kQuietAfter{1};

// The answers to the three questions, as read at one moment.
struct Answers {
  std::vector<inventory::Doing> Wrong;                      // reports not "applied", newest first
  std::vector<inventory::Node> Nodes;                       // creation order, then name
  std::vector<inventory::Node> Quiet;                       // never seen, or silent over kQuietAfter
  std::map<std::string, std::vector<std::string>> Behind;   // module → the nodes running it
  std::map<std::string, inventory::Source> Sources;         // where each behind module came from
  std::map<std::string, std::string> Refused;               // node → why it cannot be planned
  std::string Network;                                      // why what nodes would be sent is unknown
  std::vector<inventory::Machine> Waiting;                  // name order
  std::map<std::string, std::vector<std::string>> Missing;  // waiting node → what its next push makes
  std::vector<inventory::Reported> Reported;                // one per node, name order
  TimePoint At{};                                           // when they were read

  // The names of the adopted nodes, in node order.
  std::vector<std::string> Adopted() const;
  // Nothing wrong, quiet, behind, waiting or refused, and no network error.
  bool AllWell() const;
};

// The nodes never seen, or silent for more than kQuietAfter at now, in the nodes' order.
std::vector<inventory::Node> quietAmong(const std::vector<inventory::Node>& nodes, TimePoint now);

// Asks the three questions of the vesk in the stores, at now, writing nothing: a node whose next
// push would make something first (a port, a secret, a credential) is waiting, with what. Planning
// a node that fails is an answer (Refused), and so is failing to work out what the nodes would be
// sent (Network); any store error is the error. plannerMaker makes the planner every node is
// planned with.
Result<Answers> theThreeQuestions(const Context& ctx, Stores& stores,
                                  const PlannerMaker& plannerMaker = readingPlanner);

// The report status prints for a person. Times are local.
std::string statusText(const Answers& a);

// The document of status --json: two-space indentation, keys sorted, a final line feed. Fails
// when a text in the answers cannot be written as JSON.
Result<std::string> statusAsJSON(const Answers& a);

// The board's page for the answers, or, for an error, its unreachable form. Every value is
// HTML-escaped. Fails only when the page cannot be rendered.
Result<std::string> boardPage(const Result<Answers>& answers, TimePoint now);

// The board's answer to one request.
struct BoardAnswer {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};
// Answers a request for path with method: "/" the page, "/vesk.json" the document, any other
// path "404 page not found", a method other than GET or HEAD 405. ask gives the answers of
// this request; it is called only for the two pages. log receives the lines the board writes.
using Asking = std::function<Result<Answers>(const Context&)>;
BoardAnswer boardAnswer(const Context& ctx, const std::string& method, const std::string& path, const Asking& ask,
                        const std::function<void(const std::string&)>& log);

// How long the board answers from one reading of the vesk before it reads it again.
inline constexpr std::chrono::milliseconds kBoardReuse{2000};

// The board's server on address, answering every request with boardAnswer over ask
// (boardReader() by default). Requests that arrive while the vesk is being read wait for that
// reading and share its answers, which are reused for `reuse` after it. When the vesk cannot
// be read, the page and document say so without the store's error, which goes to log with
// every other line the board writes. Fails when the address does not parse or cannot be bound.
Result<std::unique_ptr<web::Server>> listenBoard(const std::string& address,
                                                 std::function<void(const std::string&)> log, Asking ask = {},
                                                 std::chrono::milliseconds reuse = kBoardReuse);

// What listenBoard serves, for a server of one's own (web::Server::Unbound answers requests
// given as bytes, in process).
web::Options boardOptions(std::function<void(const std::string&)> log, Asking ask = {},
                          std::chrono::milliseconds reuse = kBoardReuse);

// Reads the three answers from the inventory, opened (with a small pool) on the first call and
// kept for the next; each call waits briefly for the store. One call at a time.
Asking boardReader();

// The first line of a text: cut at its first line feed, trimmed.
std::string firstLine(std::string_view text);
// The lines of a text: trailing line feeds removed, split at line feeds, each trimmed.
std::vector<std::string> textLines(std::string_view text);
// A time as the reports show it: local, year-month-day hour:minute.
std::string minuteOf(TimePoint t);

}  // namespace vesk::controller
