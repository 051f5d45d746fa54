// The three questions as status prints them, as JSON and as the board's page, from literal
// answers; and the board's routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controller/status.h"

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const TimePoint kNow = std::chrono::system_clock::from_time_t(1'800'000'000);

inventory::Node node(std::string name, std::optional<Duration> silent, bool adopted = false) {
  inventory::Node n;
  n.Name = std::move(name);
  if (silent) n.LastSeen = kNow - *silent;
  n.Adopted = adopted;
  return n;
}

inventory::Doing report(std::string node, std::string outcome, int64_t times) {
  inventory::Doing d;
  d.Node = std::move(node);
  d.Outcome = std::move(outcome);
  d.At = kNow - 10min;
  d.Times = times;
  d.Since = kNow - 1h;
  return d;
}

TEST(Quiet, SilentForMoreThanAnHour) {
  struct Case {
    std::optional<Duration> silent;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {0s, false}, {59min, false}, {60min, false}, {60min + 1s, true}, {49h, true},
  };
  for (const auto& c : cases) {
    auto q = quietAmong({node("n", c.silent)}, kNow);
    EXPECT_EQ(q.size(), c.quiet ? 1u : 0u) << (c.silent ? formatDuration(*c.silent) : "never");
  }
  // A node seen 59 minutes ago is not quiet, though its phrase would say it is out of touch.
  EXPECT_EQ(inventory::HeardFrom(kNow - 59min, kNow), "out of touch 59m");
}

TEST(StatusText, EmptyVeskIsAllWell) {
  Answers a;
  a.At = kNow;
  EXPECT_EQ(statusText(a),
            "0 machine(s), all doing what they were told, all heard from, running what the vesk would send them, "
            "and every module current with its source\n");
  auto doc = json::parse(*statusAsJSON(a));
  EXPECT_EQ(doc, json::parse(R"({"wrong": [], "quiet": [], "behind": [], "waiting": [], "reported": [],
                                 "unresolved": [], "machines": 0})"));
}

TEST(StatusText, AdoptedNodesDoNotSpoilTheAllWellLine) {
  Answers a;
  a.At = kNow;
  a.Nodes = {node("alpha", 1min, true), node("beta", 1min)};
  EXPECT_EQ(statusText(a),
            "1 machine(s) adopted: alpha\n\n  `converge <node>` previews the flip\n\n"
            "2 machine(s), all doing what they were told, all heard from, running what the vesk would send them, "
            "and every module current with its source\n");
  EXPECT_EQ(json::parse(*statusAsJSON(a))["adopted"], json::array({"alpha"}));
}

// Every section at once, in its order, with the boundaries that matter: a refusal seen twice
// is not stuck, a failure seen three times is; a behind module with and without nodes; waiting
// nodes never sent versus not running what would be sent.
Answers everything() {
  Answers a;
  a.At = kNow;
  a.Nodes = {node("web-1", 59min), node("db-1", std::nullopt), node("edge", 3h, true), node("b-node", 2min)};
  a.Quiet = quietAmong(a.Nodes, kNow);
  auto refused = report("web-1", "refused", 2);
  refused.Refused = "the declaration is not signed by a key I trust\nsecond line";
  auto failed = report("db-1", "failed", 3);
  failed.Failed = {{"file:/etc/x", "permission denied\nmore"}, {"unit:pg", "exit 1"}};
  failed.Applied = 7;
  a.Wrong = {refused, failed};
  a.Behind = {{"app", {"b-node", "web-1"}}, {"orphan", {}}};
  a.Sources = {{"app", {"https://forge/app", "", "", "main", "0123456789abcdef", "fedcba9876543210"}},
               {"orphan", {"https://forge/o", "", "", "main", "aaaaaaaaaaaa", "bbbbbbbbbbbb"}}};
  a.Refused = {{"zeta", "these assignments cannot be applied:\n  - x needs y\n\n"}, {"alpha", "no way"}};
  a.Network = "the hub is gone\nand so is its key";
  a.Waiting = {{"b-node", "d1", kNow - 2h, false}, {"db-1", "", std::nullopt, true}, {"web-1", "d2", kNow, false}};
  a.Reported = {{"b-node", "", std::nullopt, kNow - 2h, false}, {"db-1", "failed", kNow - 10min, std::nullopt, false}};
  return a;
}

TEST(StatusText, EverySectionInOrder) {
  Answers a = everything();
  const std::string at = minuteOf(kNow - 10min), since = minuteOf(kNow - 1h);
  EXPECT_EQ(statusText(a),
            "2 machine(s) cannot be worked out at all, so nothing can be sent to them:\n\n"
            "  alpha\n    no way\n"
            "  zeta\n    these assignments cannot be applied:\n    - x needs y\n\n"
            "the private network could not be computed:\n  the hub is gone\n  and so is its key\n\n"
            "2 machine(s) are not doing what they were told:\n\n"
            "  web-1              refused   " +
                at +
                "\n"
                "                     the declaration is not signed by a key I trust\n"
                "  db-1               failed    " +
                at +
                "\n"
                "                     file:/etc/x: permission denied\n"
                "                     unit:pg: exit 1\n"
                "                     stuck: the same failure 3 times since " +
                since +
                " — it will not fix itself\n\n"
                "2 machine(s) not heard from lately:\n  db-1 (never spoken)\n  edge (out of touch 3h)\n\n"
                "2 module(s) behind their source:\n\n"
                "  app                holds 01234567, source has fedcba98\n"
                "                     running on b-node, web-1\n"
                "  orphan             holds aaaaaaaa, source has bbbbbbbb\n"
                "                     assigned to nothing\n\n"
                "  `build --behind` builds them; `push --behind` sends them on\n\n"
                "2 machine(s) are not running what the vesk would send them:\n  b-node, web-1\n"
                "1 machine(s) have never been sent anything:\n  db-1\n\n"
                "  `push --behind` sends them\n\n"
                "1 machine(s) adopted: edge\n\n  `converge <node>` previews the flip\n\n");
}

TEST(StatusJSON, TheDocument) {
  Answers a = everything();
  auto text = statusAsJSON(a);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->back(), '\n');
  EXPECT_NE(text->find("\n  \"adopted\": [\n    \"edge\"\n  ],"), std::string::npos) << "two-space indentation";
  auto doc = json::parse(*text);
  EXPECT_EQ(doc["machines"], 4);
  EXPECT_EQ(doc["network"], a.Network);
  EXPECT_EQ(doc["adopted"], json::array({"edge"}));

  const json& web = doc["wrong"][0];
  EXPECT_EQ(web["node"], "web-1");
  EXPECT_EQ(web["refused"], a.Wrong[0].Refused);
  EXPECT_FALSE(web.contains("failed"));
  EXPECT_EQ(web["stuck"], false);
  EXPECT_EQ(web["times"], 2);
  EXPECT_EQ(web["since"], formatTime(kNow - 1h));
  const json& db = doc["wrong"][1];
  EXPECT_FALSE(db.contains("refused"));
  EXPECT_EQ(db["failed"], json::parse(R"([{"id": "file:/etc/x", "error": "permission denied\nmore"},
                                          {"id": "unit:pg", "error": "exit 1"}])"));
  EXPECT_EQ(db["applied"], 7);
  EXPECT_EQ(db["stuck"], true);
  EXPECT_EQ(db["at"], formatTime(kNow - 10min));

  EXPECT_EQ(doc["quiet"],
            json::parse(R"([{"node": "db-1"}, {"node": "edge", "lastSeen": ")" + formatTime(kNow - 3h) + R"("}])"));
  EXPECT_EQ(doc["behind"][0]["on"], json::array({"b-node", "web-1"}));
  EXPECT_EQ(doc["behind"][0]["builtFrom"], "0123456789abcdef");
  EXPECT_EQ(doc["behind"][0]["head"], "fedcba9876543210");
  EXPECT_TRUE(doc["behind"][1]["on"].is_null());
  EXPECT_EQ(doc["waiting"][0],
            json::parse(R"({"node": "b-node", "never": false, "sent": ")" + formatTime(kNow - 2h) + R"("})"));
  EXPECT_EQ(doc["waiting"][1], json::parse(R"({"node": "db-1", "never": true})"));
  EXPECT_EQ(doc["reported"][0], json::parse(R"({"node": "b-node", "outcome": "", "current": false, "sent": ")" +
                                            formatTime(kNow - 2h) + R"("})"));
  EXPECT_FALSE(doc["reported"][1].contains("sent"));
  EXPECT_EQ(doc["unresolved"], json::parse(R"([{"node": "alpha", "problem": "no way"},
      {"node": "zeta", "problem": "these assignments cannot be applied:\n  - x needs y\n\n"}])"));
}

TEST(StatusJSON, TextThatIsNotUTF8IsAnError) {
  Answers a;
  a.Refused["bad"] = "\xff\xfe";
  EXPECT_FALSE(statusAsJSON(a));
}

// The visible text of a page: tags dropped, runs of white space made one blank.
std::string visible(const std::string& html) {
  std::string out;
  bool inTag = false, inStyle = false;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html.compare(i, 6, "<style") == 0) inStyle = true;
    if (html.compare(i, 8, "</style>") == 0) inStyle = false;
    char c = html[i];
    if (c == '<') inTag = true;
    if (!inTag && !inStyle) {
      if (c == '\n' || c == ' ') {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c;
      }
    }
    if (c == '>') inTag = false;
  }
  return out;
}

TEST(BoardPage, EverySectionWithItsNotes) {
  Answers a = everything();
  auto page = boardPage(a, kNow);
  ASSERT_TRUE(page) << page.error().text();
  std::string v = visible(*page);
  for (const std::string& want : std::vector<std::string>{
           "4 machines",
           "Can everything be worked out?",
           "blocked alpha no way",
           "blocked zeta these assignments cannot be applied: - x needs y",
           "Nothing can be sent to a machine here, and it appears in none of the lists below: nothing was computed "
           "for it, so there is nothing it can be behind.",
           "The private network could not be computed: the hub is gone and so is its key",
           "Is anything broken?",
           "refused web-1 " + minuteOf(kNow - 10min) + " the declaration is not signed by a key I trust ",
           "failed db-1 " + minuteOf(kNow - 10min) + " file:/etc/x: permission denied unit:pg: exit 1",
           "Is anything not answering?",
           "db-1 never spoken edge out of touch 3h",
           "Not heard from is not the same as tried and could not — a machine here may be new, switched off, or "
           "unreachable.",
           "Is anything out of date?",
           "app holds 01234567, source has fedcba98 running on b-node, web-1",
           "orphan holds aaaaaaaa, source has bbbbbbbb assigned to nothing",
           "b-node is not running what the vesk would send it db-1 has never been sent anything",
           "Never told is not out of date: nobody has asked that machine to be anything yet. Both are sent by push "
           "--behind",
           "Which machines are adopted? edge adopted — what was found on it is kept until each module is taken",
           "Read at ",
           ". This page holds nothing and changes nothing.",
       }) {
    EXPECT_NE(v.find(want), std::string::npos) << want << "\nin: " << v;
  }
  EXPECT_NE(page->find(R"(<span class="label refused">refused</span>)"), std::string::npos);
  EXPECT_NE(page->find(R"(<span class="label failed">failed</span>)"), std::string::npos);
  for (std::string style : {"#b26b00", "#c0392b", "prefers-color-scheme: dark", "max-width: 52rem", "font-size: 15px",
                            "line-height: 1.5", "<title>the vesk</title>", "name=\"viewport\"", "charset=\"utf-8\""}) {
    EXPECT_NE(page->find(style), std::string::npos) << style;
  }
}

TEST(BoardPage, HeadingsAndAllWellAnswers) {
  struct Case {
    int nodes;
    std::string heading;
  };
  for (const Case& c : std::vector<Case>{{0, "0 machines"}, {1, "1 machine"}, {2, "2 machines"}}) {
    Answers a;
    for (int i = 0; i < c.nodes; ++i) a.Nodes.push_back(node("n" + std::to_string(i), 1min));
    std::string v = visible(*boardPage(a, kNow));
    EXPECT_NE(v.find(c.heading + " Is anything broken? No. Every machine is doing what it was told."),
              std::string::npos)
        << v;
    EXPECT_NE(v.find("No. Every machine has been heard from."), std::string::npos);
    EXPECT_NE(v.find("No. Every module is what its source last had."), std::string::npos);
    EXPECT_NE(v.find("Every machine is running what the vesk would send it."), std::string::npos);
    EXPECT_EQ(v.find("Can everything be worked out?"), std::string::npos);
    EXPECT_EQ(v.find("Which machines are adopted?"), std::string::npos);
    EXPECT_EQ(v.find("could not be computed"), std::string::npos);
  }
}

TEST(BoardPage, EveryValueIsEscaped) {
  const std::string evil = "<script>alert(\"x\" & 'y')</script>";
  Answers a;
  a.Nodes = {node(evil, std::nullopt, true)};
  a.Quiet = a.Nodes;
  auto r = report(evil, "failed", 1);
  r.Failed = {{evil, evil}};
  a.Wrong = {r};
  a.Behind = {{evil, {evil}}};
  a.Sources[evil] = {"r", "", "", "", evil, evil};
  a.Refused = {{evil, evil}};
  a.Network = evil;
  a.Waiting = {{evil, "", std::nullopt, true}};
  for (const auto& page : {*boardPage(a, kNow), *boardPage(fail(evil), kNow)}) {
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("\"x\""), std::string::npos);
    EXPECT_EQ(page.find("& '"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#34;x&#34; &amp; &#39;y&#39;)"), std::string::npos);
  }
}

TEST(BoardPage, UnreachableForm) {
  auto page = boardPage(fail("the inventory store did not answer within 1s: connection refused"), kNow);
  ASSERT_TRUE(page);
  std::string v = visible(*page);
  EXPECT_NE(v.find("the vesk cannot be read the inventory store did not answer within 1s: connection refused This "
                   "says nothing about whether the vesk is well — only that this page could not find out. Read at . "
                   "This page holds nothing and changes nothing."),
            std::string::npos)
      << v;
  EXPECT_NE(page->find(R"(<p class="failed">the inventory store)"), std::string::npos);
  EXPECT_EQ(v.find("Is anything broken?"), std::string::npos);
}

TEST(BoardRoutes, PathsMethodsAndStatuses) {
  Answers a = everything();
  std::vector<std::string> logged;
  auto log = [&](const std::string& line) { logged.push_back(line); };
  Asking well = [&](const Context&) -> Result<Answers> { return a; };
  Asking down = [](const Context&) -> Result<Answers> { return fail("the inventory store did not answer"); };
  struct Case {
    std::string method, path;
    const Asking* ask;
    int status;
    std::string type;
    std::string body;  // the whole body, or empty to skip
  };
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/", &well, 200, html, ""},
      {"HEAD", "/", &well, 200, html, ""},
      {"GET", "/vesk.json", &well, 200, "application/json", *statusAsJSON(a)},
      {"GET", "/", &down, 503, html, ""},
      {"GET", "/vesk.json", &down, 503, text, "the inventory store did not answer\n"},
      {"GET", "/index.html", &well, 404, text, "404 page not found\n"},
      {"GET", "/veskXjson", &well, 404, text, "404 page not found\n"},
      {"GET", "/vesk.json/", &well, 404, text, "404 page not found\n"},
      {"GET", "", &well, 404, text, "404 page not found\n"},
      {"POST", "/", &well, 405, text, ""},
      {"DELETE", "/vesk.json", &well, 405, text, ""},
      {"PUT", "/elsewhere", &well, 405, text, ""},
  };
  for (const auto& c : cases) {
    auto got = boardAnswer(Context::background(), c.method, c.path, *c.ask, log);
    EXPECT_EQ(got.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.ContentType, c.type) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(got.Body, c.body) << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(logged.empty());

  Answers broken;
  broken.Nodes = {node("\xff", std::nullopt)};
  broken.Quiet = broken.Nodes;
  Asking bad = [&](const Context&) -> Result<Answers> { return broken; };
  EXPECT_EQ(boardAnswer(Context::background(), "GET", "/vesk.json", bad, log).Status, 500);
}

TEST(Lines, FirstLineAndEveryLine) {
  EXPECT_EQ(firstLine("  one  \ntwo"), "one");
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(textLines("a\n  b  \n\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(textLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace vesk::controller
