// board [--listen ADDR]: the answers of status as a small web page, and the same JSON as
// status --json, read afresh on every request.
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/flags.h"
#include "catalogue/template.h"
#include "controller/commands.h"
#include "controller/status.h"
#include "inventory/seats.h"
#include "store/pg.h"
#include "web/server.h"

namespace vesk::controller {

namespace {

using json = nlohmann::json;

// How long a request waits for the inventory before the page says it cannot be read.
constexpr std::chrono::seconds kBoardStoreWait{1};
// The most connections the board keeps to the inventory.
constexpr std::size_t kBoardConnections = 4;

// The page. Every value is written HTML-escaped by the template engine.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>the vesk</title>
<style>
:root { color-scheme: light dark; --fg: #1f1f1d; --bg: #fbfaf7; --rule: #d8d5cc; }
@media (prefers-color-scheme: dark) { :root { --fg: #e4e2dc; --bg: #17181a; --rule: #3a3b3e; } }
body { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, "DejaVu Sans Mono", monospace;
       font-size: 15px; line-height: 1.5; max-width: 52rem; margin: 0 auto; padding: 2rem 1rem;
       color: var(--fg); background: var(--bg); }
h1 { font-size: 1.4rem; margin: 0 0 1.5rem; }
h2 { font-size: 1rem; margin: 2rem 0 .5rem; }
ul { list-style: none; padding: 0; margin: 0; }
li { margin: .5rem 0; }
.said, .running { padding-left: 2ch; }
.label { display: inline-block; min-width: 8ch; font-weight: bold; }
.refused, .blocked { color: #b26b00; }
.failed { color: #c0392b; }
.quiet, .note, .when, .said, .running { opacity: .7; }
footer { margin-top: 3rem; padding-top: .5rem; border-top: 1px solid var(--rule); font-size: 13px; opacity: .7; }
</style>
</head>
<body>
{{- if .Unreachable}}
<h1>the vesk cannot be read</h1>
<p class="failed">{{.Unreachable}}</p>
<p class="note">This says nothing about whether the vesk is well — only that this page could not find out.</p>
{{- else}}
<h1>{{.Machines}} machine{{if ne .Machines 1}}s{{end}}</h1>
{{- if .Unresolved}}
<section id="unresolved">
<h2>Can everything be worked out?</h2>
<ul>
{{- range .Unresolved}}
<li><span class="label blocked">blocked</span> <b>{{.Node}}</b>
{{- range .Said}}
<div class="said">{{.}}</div>
{{- end}}
</li>
{{- end}}
</ul>
<p class="note">Nothing can be sent to a machine here, and it appears in none of the lists below: nothing was computed
for it, so there is nothing it can be behind.</p>
</section>
{{- end}}
{{- if .Network}}
<p class="failed" id="network">The private network could not be computed: {{.Network}}</p>
{{- end}}
<section id="broken">
<h2>Is anything broken?</h2>
{{- if .Broken}}
<ul>
{{- range .Broken}}
<li><span class="label {{.Outcome}}">{{.Outcome}}</span> <b>{{.Node}}</b> <span class="when">{{.When}}</span>
{{- range .Said}}
<div class="said">{{.}}</div>
{{- end}}
</li>
{{- end}}
</ul>
{{- else}}
<p>No. Every machine is doing what it was told.</p>
{{- end}}
</section>
<section id="quiet">
<h2>Is anything not answering?</h2>
{{- if .Quiet}}
<ul>
{{- range .Quiet}}
<li><b>{{.Node}}</b> <span class="quiet">{{.Heard}}</span></li>
{{- end}}
</ul>
<p class="note">Not heard from is not the same as tried and could not — a machine here may be new, switched off, or
unreachable.</p>
{{- else}}
<p>No. Every machine has been heard from.</p>
{{- end}}
</section>
<section id="behind">
<h2>Is anything out of date?</h2>
{{- if .Behind}}
<ul>
{{- range .Behind}}
<li><b>{{.Module}}</b> holds {{.Holds}}, source has {{.Source}}
<div class="running">{{if .Running}}running on {{.RunningOn}}{{else}}assigned to nothing{{end}}</div>
</li>
{{- end}}
</ul>
{{- else}}
<p>No. Every module is what its source last had.</p>
{{- end}}
</section>
<section id="waiting">
{{- if .Waiting}}
<ul>
{{- range .Waiting}}
<li><b>{{.Node}}</b> {{if .Never}}has never been sent anything{{else}}is not running what the vesk would send it{{end}}
{{- range .Missing}}<div class="said">{{.}}</div>{{end}}</li>
{{- end}}
</ul>
<p class="note">Never told is not out of date: nobody has asked that machine to be anything yet. Both are sent by
<code>push --behind</code>.</p>
{{- else}}
<p>Every machine is running what the vesk would send it.</p>
{{- end}}
</section>
{{- if .Adopted}}
<section id="adopted">
<h2>Which machines are adopted?</h2>
<ul>
{{- range .Adopted}}
<li><b>{{.}}</b> adopted — what was found on it is kept until each module is taken</li>
{{- end}}
</ul>
</section>
{{- end}}
{{- end}}
<footer>Read at {{.At}}. This page holds nothing and changes nothing.</footer>
</body>
</html>
)";

// Parsed once, on first use; C++ makes other threads that arrive meanwhile wait for it. A failed
// parse is kept too, and boardPage reports it on each call.
const Result<catalogue::Template>& pageTemplate() {
  static const Result<catalogue::Template> t = catalogue::Template::Parse(kPage, catalogue::Template::Escape::HTML);
  return t;
}

// localtime_r fills a tm of the caller's own, where localtime would share one between request
// threads. "17:05:00" with its terminator takes nine of the sixteen bytes.
std::string secondOf(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A shorter commit, or an empty one, comes back whole.
std::string shortCommit(const std::string& commit) { return commit.substr(0, std::min<size_t>(8, commit.size())); }

// The page's data for the answers.
json viewOf(const Answers& a, TimePoint now) {
  // The keys are the names kPage looks up, so renaming one means changing the page and
  // unreachableView too. The empty Unreachable sends the page to its ordinary branch.
  json v = {{"Unreachable", ""}, {"Machines", a.Nodes.size()}, {"Network", a.Network}, {"At", secondOf(now)}};
  json broken = json::array();
  for (const auto& d : a.Wrong) {
    json said = json::array();
    // Only the first line of each error is shown. A refusal comes before the failed items, and
    // each of those is led by its ID.
    if (!d.Refused.empty()) said.push_back(firstLine(d.Refused));
    for (const auto& f : d.Failed) said.push_back(f.ID + ": " + firstLine(f.Error));
    broken.push_back({{"Node", d.Node}, {"Outcome", d.Outcome}, {"Said", std::move(said)}, {"When", minuteOf(d.At)}});
  }
  v["Broken"] = std::move(broken);
  json quiet = json::array();
  // The age is measured against a.At rather than now, so a page built again from shared answers
  // says the same as the first.
  for (const auto& n : a.Quiet) quiet.push_back({{"Node", n.Name}, {"Heard", inventory::HeardFrom(n.LastSeen, a.At)}});
  v["Quiet"] = std::move(quiet);
  json behind = json::array();
  for (const auto& [module, on] : a.Behind) {
    // A module without an entry in Sources is still listed, with the values of a default Source,
    // instead of being dropped.
    inventory::Source s;
    if (auto it = a.Sources.find(module); it != a.Sources.end()) s = it->second;
    // Running is the list itself, which the page tests for being empty to choose between "running
    // on" and "assigned to nothing"; RunningOn is the text it prints.
    behind.push_back({{"Module", module},
                      {"Holds", shortCommit(s.BuiltFrom)},
                      {"Source", shortCommit(s.Head)},
                      {"Running", on},
                      {"RunningOn", joinWords(on, ", ")}});
  }
  v["Behind"] = std::move(behind);
  json waiting = json::array();
  for (const auto& w : a.Waiting) {
    json missing = json::array();
    // A waiting node without an entry in Missing gets an empty list, and so no lines beneath its
    // name.
    if (auto it = a.Missing.find(w.Node); it != a.Missing.end()) missing = it->second;
    waiting.push_back({{"Node", w.Node}, {"Never", w.Never}, {"Missing", std::move(missing)}});
  }
  v["Waiting"] = std::move(waiting);
  json unresolved = json::array();
  for (const auto& [node, text] : a.Refused) unresolved.push_back({{"Node", node}, {"Said", textLines(text)}});
  v["Unresolved"] = std::move(unresolved);
  v["Adopted"] = a.Adopted();
  return v;
}

// Gives the same keys as viewOf, with empty values for the rest, so the template finds the names
// it looks up whichever view it is given. A key added there belongs here too.
json unreachableView(const Error& e) {
  return {{"Unreachable", e.text()},     {"Machines", 0},
          {"Broken", json::array()},     {"Quiet", json::array()},
          {"Behind", json::array()},     {"Waiting", json::array()},
          {"Unresolved", json::array()}, {"Network", ""},
          {"Adopted", json::array()},    {"At", ""}};
}

}  // namespace

Result<std::string> boardPage(const Result<Answers>& answers, TimePoint now) {
  const auto& t = pageTemplate();
  if (!t) return fail(wrap(t.error(), "the board's page does not parse"));
  // Render can throw on a text it cannot write out. Caught here, that becomes an error which
  // boardAnswer logs and answers with 500, rather than an exception leaving the request handler.
  try {
    return t->Render(answers ? viewOf(*answers, now) : unreachableView(answers.error()));
  } catch (const std::exception&) {
    return fail("the board's page cannot be rendered: a text in it is not valid UTF-8");
  }
}

namespace {

// The answers one computation gave, shared by every request that asked while it ran and by
// those that ask within the reuse window after it.
class Sharing {
 public:
  Sharing(Asking ask, std::chrono::milliseconds reuse) : ask_(std::move(ask)), reuse_(reuse) {}

  // A request goes one of three ways: it takes a recent answer, waits for the computation under
  // way, or computes with the lock dropped. mu_ guards last_, at_, computing_ and generation_,
  // which are read and written only with it held.
  Result<Answers> operator()(const Context& ctx) {
    std::unique_lock lock(mu_);
    for (;;) {
      // The comparison is strict: with a window of 2000 ms an answer 1999 ms old is reused and one
      // 2000 ms old is not. A window of zero turns reuse off, though requests that wait on a
      // running computation still share its answer.
      if (last_ && (computing_ ? false : std::chrono::steady_clock::now() - at_ < reuse_)) return *last_;
      if (!computing_) break;
      // Another request is computing: wait for its answer rather than asking again.
      const std::uint64_t waitingFor = generation_;
      while (computing_ && generation_ == waitingFor) {
        if (ctx.done()) return fail(ctx.err());
        // The wait is cut into slices of 100 ms because the end of a request's ctx does not signal
        // cv_; the loop looks at ctx between slices.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (generation_ != waitingFor && last_) return *last_;
    }
    // Set before the lock is dropped, so requests that arrive during ask_ see it and wait. Holding
    // the lock through ask_ would block them on the mutex, where they could not notice that their
    // own ctx had ended.
    computing_ = true;
    lock.unlock();
    Result<Answers> got = [&]() -> Result<Answers> {
      // An exception leaving here would skip the lines that clear computing_, and later requests
      // would wait for an answer that does not come. It is made into an error like any other
      // failure.
      try {
        return ask_(ctx);
      } catch (const std::exception& e) {
        return fail(errorf("the questions could not be answered: {}", e.what()));
      }
    }();
    lock.lock();
    // A failure is kept like an answer, so requests within the window do not each try again a
    // store that has just failed. The time is taken after the computation, so a slow one still
    // gets its full window.
    last_ = got;
    at_ = std::chrono::steady_clock::now();
    computing_ = false;
    ++generation_;
    cv_.notify_all();
    return got;
  }

 private:
  Asking ask_;
  std::chrono::milliseconds reuse_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool computing_ = false;
  std::uint64_t generation_ = 0;
  std::optional<Result<Answers>> last_;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace

Asking boardReader() {
  // One computation at a time uses the stores (the sharing above sees to it), so one set of
  // stores, opened on first use and kept, serves them all.
  struct Reader {
    std::mutex mu;
    std::unique_ptr<Stores> stores;
  };
  auto reader = std::make_shared<Reader>();
  return [reader](const Context& ctx) -> Result<Answers> {
    // Held for the whole reading, so the kept stores serve one call at a time even for a caller
    // that does not come through Sharing.
    std::lock_guard lock(reader->mu);
    if (!reader->stores) {
      // When opening fails the error is returned and stores stays empty, so the next call tries
      // again.
      VESK_ASSIGN_OR_RETURN(auto inv, inventory::Inventory::Open(ctx));
      inv->store().maxConns = kBoardConnections;
      reader->stores = std::make_unique<Stores>(std::move(inv));
    }
    inventory::Inventory& inv = reader->stores->Inventory();
    // Asked on each call and not only after opening, since a store that answered earlier may be
    // away by now. A failure ends the reading before the questions are put.
    VESK_TRY(inv.Ready(ctx, kBoardStoreWait));
    inventory::loadSeatRegistry(ctx, inv);
    return theThreeQuestions(ctx, *reader->stores);
  };
}

// The method is judged before the path, so a POST to an unknown path gets 405 and not 404. ask is
// called only for the two known paths, so other requests cost no reading. HEAD gets the same
// answer as GET here, body included.
BoardAnswer boardAnswer(const Context& ctx, const std::string& method, const std::string& path, const Asking& ask,
                        const std::function<void(const std::string&)>& log) {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "405 method not allowed\n"};
  if (path == "/") {
    auto answers = ask(ctx);
    auto page = boardPage(answers, std::chrono::system_clock::now());
    if (!page) {
      log(fmt::format("the board could not render: {}", page.error().text()));
      return {500, "text/plain; charset=utf-8", page.error().text() + "\n"};
    }
    // A failed reading still gives a page, which says why, but with status 503, so that a caller
    // who looks only at the status can tell it from a good one.
    return {answers ? 200 : 503, "text/html; charset=utf-8", std::move(*page)};
  }
  if (path == "/vesk.json") {
    auto answers = ask(ctx);
    if (!answers) return {503, "text/plain; charset=utf-8", answers.error().text() + "\n"};
    auto doc = statusAsJSON(*answers);
    if (!doc) return {500, "text/plain; charset=utf-8", doc.error().text() + "\n"};
    // The document already ends in a line feed, as status --json prints it.
    return {200, "application/json", std::move(*doc)};
  }
  return {404, "text/plain; charset=utf-8", "404 page not found\n"};
}

web::Options boardOptions(std::function<void(const std::string&)> log, Asking ask, std::chrono::milliseconds reuse) {
  // Without an ask of the caller's own, the board reads the inventory through boardReader.
  if (!ask) ask = boardReader();
  // The page says that the vesk cannot be read, never where its store is or as whom it is
  // reached (a store's errors name its host, port and role): those go to the board's log.
  Asking told = [ask = std::move(ask), log](const Context& ctx) -> Result<Answers> {
    auto answers = ask(ctx);
    if (answers) return answers;
    log(fmt::format("the board cannot read the vesk: {}", answers.error().text()));
    // Looked at before the error is sorted, because a reading broken off by the end of ctx can
    // fail too and should not be put down to the store.
    if (ctx.done()) return fail("the board is stopping");
    // A store that is away, and one that refuses the board (no such database, role or password),
    // are both a store the board cannot reach.
    if (store::Unreachable(answers.error()) || !store::Unmendable(answers.error()).empty()) {
      return fail("the inventory store cannot be reached");
    }
    return fail("the inventory store could not answer the questions; the board's log says why");
  };
  // Held through a shared pointer because the handler is copied into both routes and Otherwise,
  // and the copies have to share one set of answers.
  auto shared = std::make_shared<Sharing>(std::move(told), reuse);
  auto handle = [log, shared](const Context& ctx, const web::Request& req) {
    BoardAnswer a = boardAnswer(
        ctx, req.Method, req.Path, [shared](const Context& c) { return (*shared)(c); }, log);
    web::Response r{a.Status, a.ContentType, std::move(a.Body), {}};
    // HTTP requires a 405 to name the methods that are allowed; this has to agree with the test in
    // boardAnswer.
    if (r.Status == 405) r.Headers["Allow"] = "GET, HEAD";
    return r;
  };
  web::Options options;
  options.Routes = {{"GET", "/", handle, {}}, {"GET", "/vesk.json", handle, {}}};
  // The same handler takes what matches neither route, so 404 and 405 come from boardAnswer, and
  // it makes no difference by which way the server passes on a HEAD.
  options.Otherwise = handle;
  options.Log = [log](std::string_view line) { log(std::string(line)); };
  return options;
}

Result<std::unique_ptr<web::Server>> listenBoard(const std::string& address,
                                                 std::function<void(const std::string&)> log, Asking ask,
                                                 std::chrono::milliseconds reuse) {
  return web::Server::Listen(address, boardOptions(std::move(log), std::move(ask), reuse));
}

Status boardCommand(Call& call) {
  FlagSet fs("board", &call.err);
  std::string* listen = fs.text("listen", "127.0.0.1:8080", "where to serve it");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (!words.empty()) return fail("board [--listen ADDR]");

  auto mutex = std::make_shared<std::mutex>();
  std::ostream& out = call.out;
  // Called from request threads, so the mutex keeps lines whole. It is shared because the function
  // is copied into the server's options; out is held by reference and has to outlive the server.
  auto log = [mutex, &out](const std::string& line) {
    std::lock_guard lock(*mutex);
    out << line << "\n";
    out.flush();
  };
  // A store that does not answer within seconds is away: the board says so (503) and goes on.
  store::LimitsScope limits(store::kServingLimits);
  auto server = listenBoard(*listen, log);
  if (!server) return fail(server.error());
  {
    // Taken for the greeting too, as for any other write to out.
    std::lock_guard lock(*mutex);
    out << fmt::format("the board is on http://{}\n  it reads the vesk on every request and keeps nothing\n",
                       (*server)->address());
    out.flush();
  }
  // Serving happens within this function, so limits, the stream and the server stay alive while
  // requests are answered.
  return (*server)->Serve(call.ctx);
}

}  // namespace vesk::controller
