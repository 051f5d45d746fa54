// The HTTP server on a loopback port: exact routes, the header limit against a client that
// trickles, the body cap, concurrency, and stopping.
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace vesk::web {
namespace {

using namespace std::chrono_literals;

struct Running {
  std::unique_ptr<Server> server;
  Context ctx = Context::background().withCancel();
  std::future<Status> served;

  explicit Running(Options o) {
    auto s = Server::Listen("127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    server = std::move(*s);
    served = std::async(std::launch::async, [this] { return server->Serve(ctx); });
  }
  ~Running() {
    ctx.cancel();
    if (served.valid()) (void)served.get();
  }
  int port() const { return std::stoi(server->address().substr(server->address().rfind(':') + 1)); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
};

// A raw connection to the server, for clients that misbehave.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

Options pages() {
  Options o;
  o.Routes.push_back({"GET", "/", [](const Context&, const Request&) {
                        return Response{.Status = 200, .ContentType = "text/html; charset=utf-8", .Body = "page"};
                      }});
  o.Routes.push_back({"GET", "/vesk.json", [](const Context&, const Request&) {
                        return Response{.Status = 503, .ContentType = "application/json", .Body = "{}\n"};
                      }});
  o.Routes.push_back({"POST", "/echo", [](const Context&, const Request& r) {
                        return Response{.Body = r.Method + " " + r.Path + " " + r.header("X-Who") + " " + r.Body};
                      }});
  return o;
}

TEST(WebServer, RoutesMatchExactlyAndEverythingElseIsNotFound) {
  Running r(pages());
  auto c = r.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "page"},
      {"GET", "/vesk.json", 503, "{}\n"},
      {"GET", "/veskXjson", 404, "404 page not found"},
      {"GET", "/index.html", 404, "404 page not found"},
      {"GET", "//", 404, "404 page not found"},
      {"GET", "/?x=1", 200, "page"},
      {"POST", "/", 404, "404 page not found"},
      {"GET", "/echo", 404, "404 page not found"},
      {"DELETE", "/", 404, "404 page not found"},
      {"POST", "/echo", 200, "POST /echo me hello"},
  };
  for (const auto& k : cases) {
    httplib::Result res = k.method == "GET"    ? c.Get(k.path.c_str())
                          : k.method == "POST" ? c.Post(k.path.c_str(), {{"X-Who", "me"}}, "hello", "text/plain")
                                               : c.Delete(k.path.c_str());
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(res->body, k.body) << k.method << " " << k.path;
  }
  auto page = c.Get("/");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST(WebServer, OtherwiseAnswersWhatNoRouteTakes) {
  Options o = pages();
  o.Otherwise = [](const Context&, const Request& r) {
    return Response{.Status = 404, .ContentType = "application/json", .Body = r.Method + " " + r.Path};
  };
  Running r(std::move(o));
  auto c = r.client();
  auto res = c.Get("/assign");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "GET /assign");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST(WebServer, BodiesOverTheCapAreRefusedAndOthersStillAnswered) {
  Options o = pages();
  o.MaxBody = 1000;
  Running r(std::move(o));
  auto c = r.client();
  auto big = c.Post("/echo", std::string(5000, 'x'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  auto small = c.Post("/echo", std::string(10, 'x'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

TEST(WebServer, AClientTricklingItsHeadersIsCutOffAtTheLimit) {
  Options o = pages();
  o.HeaderLimit = 1s;
  o.ReadWriteLimit = 5s;
  Running r(std::move(o));
  int fd = connectTo(r.port());
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  // One byte every 100 ms: each read is quick, the whole would take over 6 s.
  auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    char buf[64];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(took, 4s);
  // Meanwhile and afterwards, others are answered.
  auto c = r.client();
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(WebServer, RequestsAreAnsweredConcurrently) {
  constexpr int n = 12;
  std::latch all(n);
  Options o;
  o.Routes.push_back({"GET", "/wait", [&all](const Context&, const Request&) {
                        all.count_down();
                        // Returns only once every request is inside a handler at the same time.
                        bool together = all.try_wait();
                        for (int i = 0; i < 100 && !together; ++i) {
                          std::this_thread::sleep_for(50ms);
                          together = all.try_wait();
                        }
                        return Response{.Body = together ? "together" : "alone"};
                      }});
  Running r(std::move(o));
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < n; ++i)
    got.push_back(std::async(std::launch::async, [&r] {
      auto res = r.client().Get("/wait");
      return res ? res->body : std::string("no answer");
    }));
  for (auto& g : got) EXPECT_EQ(g.get(), "together");
}

TEST(WebServer, StoppingLetsAnAnswerFinishAndDropsClientsStillSendingHeaders) {
  std::atomic<bool> inside{false};
  Options o;
  o.StopWithin = 3s;
  o.Routes.push_back({"GET", "/slow", [&inside](const Context& ctx, const Request&) {
                        inside = true;
                        ctx.sleepFor(500ms);
                        return Response{.Body = ctx.done() ? "cut" : "finished"};
                      }});
  Running r(std::move(o));
  int idle = connectTo(r.port());
  ASSERT_EQ(::send(idle, "GET /slow HT", 12, MSG_NOSIGNAL), 12);
  auto slow = std::async(std::launch::async, [&r] {
    auto res = r.client().Get("/slow");
    return res ? res->body : std::string("no answer");
  });
  while (!inside) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  r.ctx.cancel();
  Status s = r.served.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(slow.get(), "finished");
  EXPECT_LT(took, 3s);
  char buf[16];
  EXPECT_EQ(::recv(idle, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(idle);
  // Nothing listens any more.
  auto after = httplib::Client("127.0.0.1", r.port()).Get("/slow");
  EXPECT_FALSE(after);
}

TEST(WebServer, AddressesThatCannotBeListenedOnAreErrorsBeforeServing) {
  Running r(pages());
  auto taken = Server::Listen(r.server->address(), pages());
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().text().find("cannot listen on " + r.server->address()), std::string::npos)
      << taken.error().text();
  for (std::string bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:80", "[nope]:80", "host:-1"}) {
    auto s = Server::Listen(bad, pages());
    EXPECT_FALSE(s.has_value()) << bad;
  }
  auto v6 = SplitAddress("[::1]:8080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Port, 8080);
  auto any = SplitAddress(":9");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->Host, "0.0.0.0");
}

}  // namespace
}  // namespace vesk::web
