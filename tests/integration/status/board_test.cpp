// The board served on a free loopback port and fetched over HTTP, against a real inventory;
// and the same page in a real browser (headless Chromium) where one can run.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/status.h"
#include "db/process.h"
#include "fixture.h"

namespace vesk::controller {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The board listening on a free loopback port, served on its own thread until the test ends.
struct Board {
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  // Without ask, listenBoard is given an empty function and reads the inventory itself.
  explicit Board(Asking ask = {}) : ctx(Context::background().withCancel()) {
    auto s = listenBoard(
        "127.0.0.1:0",
        [this](const std::string& line) {
          // Lines may be logged from the serving side while the test calls log(), so both take the
          // lock.
          std::lock_guard lock(mu);
          logged.push_back(line);
        },
        std::move(ask));
    // A constructor cannot use the fatal assertions, so a failure to listen is thrown and ends the
    // test that way.
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    // The async policy forces a thread of its own; a deferred task would not start serving until
    // stop() asked for its result.
    served = std::async(std::launch::async, [this] { return server->Serve(ctx); });
  }
  ~Board() { (void)stop(); }
  // Cancelling the context makes Serve return, and get() waits for that and hands over its status.
  // The future is spent afterwards, so a second call, such as the destructor's after an explicit
  // stop, returns success at once.
  Status stop() {
    ctx.cancel();
    if (!served.valid()) return {};
    return served.get();
  }
  int port() const { return std::stoi(server->address().substr(server->address().rfind(':') + 1)); }
  std::string url() const { return "http://" + server->address() + "/"; }
  // Makes a new client for each caller, so the concurrent fetches below do not share a connection.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(20, 0);
    return c;
  }

  std::string log() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : logged) all += l + "\n";
    return all;
  }

  Context ctx;
  std::unique_ptr<web::Server> server;
  std::future<Status> served;
  std::mutex mu;
  std::vector<std::string> logged;
};

// A plain socket, because an HTTP client would not leave a request half sent. The caller closes
// it. A failed connection is recorded as a test failure, but the descriptor is still returned.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The visible words of a page: tags and the style sheet dropped, white space runs made one blank.
std::string visible(const std::string& html) {
  std::string out;
  bool inTag = false, inStyle = false;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html.compare(i, 6, "<style") == 0) inStyle = true;
    // The style ends at the "<" of its closing tag, and the same character opens a tag just below,
    // so the closing tag itself is dropped as well.
    if (html.compare(i, 8, "</style>") == 0) inStyle = false;
    char c = html[i];
    if (c == '<') inTag = true;
    if (!inTag && !inStyle) {
      if (c == '\n' || c == ' ' || c == '\t') {
        // Blanks at the very start are dropped and runs become one, even across tags: "<b>a</b>
        // c" gives "a c". Tags add no blank themselves, so two cells with nothing between them run
        // together.
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c;
      }
    }
    // Cleared after the character has been handled, so the ">" does not reach the output.
    if (c == '>') inTag = false;
  }
  return out;
}

// What status says, as the page should show it too.
std::vector<std::string> sameAnswers() {
  // Written as visible() returns them, with single blanks, so one entry may span several elements
  // of the page.
  return {"4 machines",
          "blocked c-3 app on c-3 needs lib-socket from c-3",
          "refused db-1",
          "not signed by a key I trust",
          "failed web-1",
          "lib-conf: permission denied",
          "db-1 never spoken",
          "lib holds 11111111, source has 22222222 running on c-3, web-1",
          "tool holds 33333333, source has 44444444 assigned to nothing",
          "db-1 has never been sent anything",
          "web-1 is not running what the vesk would send it",
          "edge adopted — what was found on it is kept until each module is taken"};
}

// Checks both addresses the board answers on, then that other paths and other methods are turned
// away.
TEST_F(StatusTest, TheBoardOverHTTP) {
  fill();
  Board board;
  auto c = board.client();

  auto page = c.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  std::string v = visible(page->body);
  for (const auto& want : sameAnswers()) EXPECT_NE(v.find(want), std::string::npos) << want << "\nin: " << v;

  auto doc = c.Get("/vesk.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->get_header_value("Content-Type"), "application/json");
  // The document must match the command's output byte for byte, so both have to come from the same
  // rendering.
  EXPECT_EQ(doc->body, ok({"status", "--json"}));

  // Near misses of the real paths: /veskXjson would match if the dot were taken as a pattern's
  // wildcard, and /vesk.json.bak if a prefix were enough.
  for (std::string path : {"/index.html", "/veskXjson", "/vesk.json.bak", "/nothing/"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n") << path;
  }
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  for (int i = 0; i < 3; ++i) {
    auto r = i == 0 ? c.Post("/", "x", "text/plain") : i == 1 ? c.Delete("/vesk.json") : c.Put("/", "x", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
  }
  EXPECT_TRUE(board.stop());
}

TEST_F(StatusTest, TheBoardAnswersConcurrentlyAndOutlastsBadClients) {
  fill();
  Board board;
  // A client that sends part of its headers and then nothing, one with oversized headers.
  int slow = connectTo(board.port());
  // The blank line that ends the headers is left out, so the server goes on waiting for the rest
  // of the request.
  std::string part = "GET / HTTP/1.1\r\nHost: x\r\n";
  // MSG_NOSIGNAL turns a connection already closed by the server into an error here, where a
  // SIGPIPE would kill the test program.
  ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  auto slowSince = std::chrono::steady_clock::now();
  {
    auto c = board.client();
    httplib::Headers big{{"X-Big", std::string(64 * 1024, 'a')}};
    auto r = c.Get("/", big);
    // The server may answer with an error or just drop the connection, in which case there is no
    // response to look at; both count as refused.
    EXPECT_TRUE(!r || r->status >= 400) << "oversized headers were answered";
  }
  // Many requests at once, each reading the vesk afresh.
  std::vector<std::future<int>> fetches;
  // The slow client is still connected, so these also show that it does not keep others from being
  // served.
  for (int i = 0; i < 12; ++i) {
    fetches.push_back(std::async(std::launch::async, [&board, i] {
      auto c = board.client();
      auto r = c.Get(i % 2 ? "/" : "/vesk.json");
      return r ? r->status : -1;
    }));
  }
  for (auto& f : fetches) EXPECT_EQ(f.get(), 200);
  // The slow client is cut off at the 10-second limit.
  char buf[256];
  // Longer than the server's limit, so the server should close first. If it does not, recv gives
  // up after 15 seconds instead of hanging, and the 12-second bound below then fails.
  timeval tv{15, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t got = ::recv(slow, buf, sizeof buf, 0);
  auto held = std::chrono::steady_clock::now() - slowSince;
  ::close(slow);
  // Zero is an orderly close and -1 a reset or the timeout above; the elapsed time tells the
  // timeout from the other two.
  EXPECT_LE(got, 0);
  EXPECT_LT(held, 12s);
  // A graceful stop returns at once when nothing is being answered.
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(board.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST_F(StatusTest, ManyRequestsAtOnceShareOneReadingOfTheVesk) {
  fill();
  // A running total of sessions started on the test database, so the difference between two
  // readings counts connections made, including those closed since.
  auto sessions = [this] {
    return std::stoll(inv->exec("select sessions from pg_stat_database where datname = current_database()").text(0, 0));
  };
  const long long before = sessions();
  // Declared before the board, as is the counter, because the board's function refers to both:
  // locals are destroyed in reverse order, so the board stops first.
  auto read = boardReader();
  std::atomic<int> readings{0};
  Board board([&](const Context& ctx) {
    // Counts the calls that reach the store, not the requests; it is atomic because the board may
    // call from several threads.
    ++readings;
    return read(ctx);
  });
  std::vector<std::future<int>> fetches;
  for (int i = 0; i < 48; ++i) {
    fetches.push_back(std::async(std::launch::async, [&board, i] {
      auto r = board.client().Get(i % 2 ? "/" : "/vesk.json");
      return r ? r->status : -1;
    }));
  }
  for (auto& f : fetches) EXPECT_EQ(f.get(), 200);
  // One reading serves all that arrive while it runs and for 2 s after; however slowly the 48
  // arrive here, far fewer than 48 readings, through a few connections kept open.
  EXPECT_LT(readings, 12);
  // Counted from before the reader was made, so its own connections are included.
  EXPECT_LE(sessions() - before, 8) << "connections made to the inventory";
  EXPECT_TRUE(board.stop());
}

TEST_F(StatusTest, WithTheStoreDownTheBoardSaysItCannotReadButNotWhereItIs) {
  // Nothing listens on a port just released.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one, and getsockname below tells which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed = std::to_string(ntohs(a.sin_port));
  ::close(fd);
  struct Case {
    std::string name, conninfo, said;
    std::vector<std::string> secret;  // never on the page or in the document
  } cases[] = {
      {"nothing listens",
       "host=127.0.0.1 port=" + closed + " dbname=x user=vesk_reader",
       "the inventory store cannot be reached",
       {"127.0.0.1", closed, "vesk_reader"}},
      {"a role the server does not know",
       inv->conninfo() + " user=vesk_nosuchrole",
       "the inventory store cannot be reached",
       {"vesk_nosuchrole", "does not exist"}},
  };
  for (const Case& c : cases) {
    // Set before the board is made, since a board keeps the connections it opens; each case
    // therefore has its own.
    env.set("VESK_STORE_INVENTORY", c.conninfo);
    Board board;
    auto cl = board.client();
    auto page = cl.Get("/");
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->status, 503) << c.name;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    std::string v = visible(page->body);
    EXPECT_NE(v.find("the vesk cannot be read " + c.said +
                     " This says nothing about whether the vesk is well — only "
                     "that this page could not find out."),
              std::string::npos)
        << c.name << ": " << v;
    auto doc = cl.Get("/vesk.json");
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->status, 503) << c.name;
    // The document's address answers with the bare reason as plain text, not with JSON, when there
    // is nothing to report.
    EXPECT_EQ(doc->body, c.said + "\n") << c.name;
    for (const auto& secret : c.secret) {
      // Searched in the raw body rather than the visible words, so a detail hidden in an attribute
      // or the style sheet would be found too.
      EXPECT_EQ(page->body.find(secret), std::string::npos) << c.name << ": the page shows " << secret;
      EXPECT_EQ(doc->body.find(secret), std::string::npos) << c.name << ": the document shows " << secret;
    }
    // The board's own log says why.
    EXPECT_NE(board.log().find("the board cannot read the vesk: the inventory store"), std::string::npos)
        << c.name << ": " << board.log();
  }
}

TEST_F(StatusTest, BoardListenErrorsEndTheCommand) {
  const std::string bin = VESK_CONTROLLER_BINARY;
  // Keeps its port for the whole test, so the third case runs into an address really in use.
  Board taken;
  // An empty text is found in any string, so the first two cases check the exit status, the prefix
  // and the silence on standard output, but not the wording.
  for (const auto& [listen, want] : std::vector<std::pair<std::string, std::string>>{
           {"nonsense", ""},
           {"127.0.0.1:99999", ""},
           {taken.server->address(), "cannot listen on " + taken.server->address()},
       }) {
    auto o = testsupport::runShell(testsupport::shellQuote(bin) + " board --listen " + testsupport::shellQuote(listen));
    EXPECT_EQ(o.status, 1) << listen << ": " << o.out << o.err;
    EXPECT_EQ(o.err.rfind("vesk-controller: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(want), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(StatusTest, TheBoardCommandStopsOnSIGTERM) {
  const std::string bin = VESK_CONTROLLER_BINARY;
  // A free port, released for the board to take.
  Board probe;
  std::string address = probe.server->address();
  ASSERT_TRUE(probe.stop());
  // Destroying the server lets go of its port before the command tries to listen on it. The
  // board's destructor does not touch the server, so it may be gone by then.
  probe.server.reset();
  auto started = std::chrono::steady_clock::now();
  // wait hands on the exit status of the board, which becomes that of the subshell. A process
  // killed by the signal would give 143, that is 128 plus 15, so zero shows that it caught the
  // signal and ended by itself. The second of sleep gives it time to start listening.
  auto o = testsupport::runShell("( " + testsupport::shellQuote(bin) + " board --listen " + address +
                                 " & pid=$!; sleep 1; kill -TERM $pid; wait $pid )");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "the board is on http://" + address + "\n  it reads the vesk on every request and keeps nothing\n");
  // One second of this is the sleep, which leaves five for starting and stopping.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

// The page in a real browser: headless Chromium's DOM after loading shows what status says,
// and so does the unreachable form; a screenshot of each is taken.
std::string chromium() {
  // The name first found is used; an empty result tells the caller to skip.
  for (std::string c : {"chromium", "chromium-browser"}) {
    if (testsupport::runShell("command -v " + c + " >/dev/null 2>&1").status == 0) return c;
  }
  return "";
}

// Each run gets a new profile directory, so runs share no state, and standard error is dropped to
// leave just the page in the output. The flags go to the shell unquoted so that several can be
// passed, which means callers quote any path in them; the address is quoted here. A browser that
// hangs is ended after 60 seconds.
testsupport::Outcome browse(const std::string& browser, const std::string& flags, const std::string& url) {
  return testsupport::runShell("timeout 60 " + browser +
                               " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run "
                               "--user-data-dir=$(mktemp -d) " +
                               flags + " " + testsupport::shellQuote(url) + " 2>/dev/null");
}

TEST_F(StatusTest, TheBoardInARealBrowser) {
  std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  fill();
  Board board;
  auto dom = browse(browser, "--dump-dom", board.url());
  // The command may exist and still not run, for instance in a container, so a first load without
  // a page skips the test instead of failing it.
  if (dom.status != 0 || dom.out.find("<html") == std::string::npos) {
    GTEST_SKIP() << "chromium cannot run here (exit " << dom.status << ")";
  }
  std::string v = visible(dom.out);
  for (const auto& want : sameAnswers()) EXPECT_NE(v.find(want), std::string::npos) << want << "\nin: " << v;
  // visible() would keep the words of a script, and the page is meant to work without one.
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  std::string shot = dir + "/board.png";
  auto s = browse(browser, "--window-size=1000,1400 --screenshot=" + testsupport::shellQuote(shot), board.url());
  EXPECT_EQ(s.status, 0);
  // The existence check comes first because file_size throws when the file is missing; more than
  // 1000 bytes rules out an empty or cut-off image.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 1000u);

  env.set("VESK_STORE_INVENTORY", "host=127.0.0.1 port=1 dbname=x user=x");
  Board downBoard;  // a board keeps its connections, so the unreachable store needs one of its own
  auto down = browse(browser, "--dump-dom", downBoard.url());
  EXPECT_NE(visible(down.out).find("the vesk cannot be read"), std::string::npos) << down.out;
  std::string downShot = dir + "/board-down.png";
  // The outcome is not looked at here; the file's existence below is the check.
  browse(browser, "--screenshot=" + testsupport::shellQuote(downShot), downBoard.url());
  EXPECT_TRUE(std::filesystem::exists(downShot));
}

}  // namespace
}  // namespace vesk::controller
