// The HTTP server on a loopback port: exact routes, the request limit against a client that
// trickles, bodies refused before they are read, the bound on one address's connections,
// admission before the body, concurrency, and stopping.
#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

namespace vesk::web {
namespace {

using namespace std::chrono_literals;

// Runs one server for the length of a test. Port 0 lets the kernel pick a free port, so tests do
// not collide, and Serve runs on a thread of its own until ctx is cancelled.
struct Running {
  std::unique_ptr<Server> server;
  Context ctx = Context::background().withCancel();
  std::future<Status> served;

  explicit Running(Options o) {
    auto s = Server::Listen("127.0.0.1:0", std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    // The server must be stored before the thread starts, because the lambda reaches it through
    // this.
    server = std::move(*s);
    served = std::async(std::launch::async, [this] { return server->Serve(ctx); });
  }
  ~Running() {
    // Cancelling has to come before get(), which waits for Serve to return. The future is no
    // longer valid when a test has already collected the status itself.
    ctx.cancel();
    if (served.valid()) (void)served.get();
  }
  int port() const { return std::stoi(server->address().substr(server->address().rfind(':') + 1)); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    // Bounds the wait for a server that does not answer, so the test fails instead of hanging.
    c.set_read_timeout(10, 0);
    return c;
  }
};

// A raw connection to the server, for clients that misbehave, from a loopback address of its
// own when from is given ("127.0.0.2").
int connectTo(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding before connect sets the source address the server sees. The port stays 0, so the
  // kernel chooses one.
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Stops quietly when the server has closed, since many tests expect a refusal midway and judge it
// by the answer. MSG_NOSIGNAL turns a write to a closed connection into an error; without it
// SIGPIPE could end the whole test process.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes (or 20 s pass).
std::string readAll(int fd) {
  // The timeout makes recv return -1, which ends the loop like a close does. The caller then gets
  // whatever arrived, possibly nothing.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Without a line break find returns npos and the whole answer comes back, so an empty answer gives
// an empty line.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The resident memory of this process, in bytes.
long residentBytes() {
  // The first two numbers in statm are the total and the resident size, both counted in pages,
  // hence the multiplication by the page size.
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// n bytes of zeros, gzip-compressed: small on the wire, large once expanded.
std::string gzipOfZeros(size_t n) {
  z_stream z{};
  // Adding 16 to the window bits of 15 asks zlib for a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block of 1 MiB is fed again and again, so building a large body does not itself need
  // memory of that size.
  std::string zeros(1 << 20, '\0'), out;
  char buf[1 << 16];
  for (size_t done = 0; done < n;) {
    size_t step = std::min(zeros.size(), n - done);
    done += step;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(step);
    // done already includes this step, so the last block is the one that carries Z_FINISH. For 64
    // MiB that is the 64th.
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer may mean more output is waiting, so deflate is called again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

Options pages() {
  Options o;
  o.Routes.push_back({"GET", "/", [](const Context&, const Request&) {
                        return Response{.Status = 200, .ContentType = "text/html; charset=utf-8", .Body = "page"};
                      }});
  o.Routes.push_back({"GET", "/vesk.json", [](const Context&, const Request&) {
                        return Response{.Status = 503, .ContentType = "application/json", .Body = "{}\n"};
                      }});
  // Echoes what the handler was given, so a test can check the method, path, header and body in
  // one string.
  o.Routes.push_back({"POST", "/echo", [](const Context&, const Request& r) {
                        return Response{.Body = r.Method + " " + r.Path + " " + r.header("X-Who") + " " + r.Body};
                      }});
  return o;
}

TEST(WebServer, RoutesMatchExactlyAndEverythingElseIsNotFound) {
  Running r(pages());
  auto c = r.client();
  // "/veskXjson" would match "/vesk.json" if the dot were taken as a regex wildcard. "//" must not
  // be folded into "/", and a query string plays no part in matching.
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
  // No route names HEAD: the GET route answers it, with its status but without the body.
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST(WebServer, OtherwiseAnswersWhatNoRouteTakes) {
  Options o = pages();
  // Replaces the plain "404 page not found" text; status, type and body all come from this
  // handler.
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
  // The same client is used again, so a refusal must not spoil the requests after it.
  auto small = c.Post("/echo", std::string(10, 'x'), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

TEST(WebServer, AClientTricklingItsHeadersIsCutOffAtTheLimit) {
  Options o = pages();
  // Shorter than the read and write limit on purpose. A byte every 100 ms stays far within 5 s, so
  // what cuts this client off has to be the limit on the request as a whole.
  o.RequestLimit = 1s;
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
    // MSG_DONTWAIT makes this a poll: -1 means nothing has arrived yet, 0 means the server closed.
    // The close can show here or as a failed send above, so both are checked.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(cut);
  // Leaves slack above the 1 s limit while staying below the time the full request would take.
  EXPECT_LT(took, 4s);
  // Meanwhile and afterwards, others are answered.
  auto c = r.client();
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Options whose handler counts the requests it is called for.
Options counted(std::atomic<int>& calls) {
  // The handler keeps a reference to calls, so the counter must outlive the server. The tests
  // declare it before Running, which is therefore destroyed first.
  Options o = pages();
  o.MaxBody = 1000;
  o.Routes.push_back({"POST", "/count", [&calls](const Context&, const Request& r) {
                        ++calls;
                        return Response{.Body = "read " + std::to_string(r.Body.size())};
                      }});
  return o;
}

TEST(WebServer, BodiesItCannotBoundAreRefusedBeforeAByteOfThemIsRead) {
  std::atomic<int> calls{0};
  Running r(counted(calls));
  // Answers request bytes without a port. It shares the counter with the listening server, so a
  // handler call by either way is seen.
  auto bytes = Server::Unbound(counted(calls));
  // Ends without the blank line, so each row can add headers of its own before closing them.
  const std::string post = "POST /count HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required"},
      {"chunked with a length too", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 411 Length Required"},
      {"compressed", post + "Content-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"no length", post + "\r\nhello", "HTTP/1.1 411 Length Required"},
      {"over the cap", post + "Content-Length: 1001\r\n\r\nhello", "HTTP/1.1 413 Payload Too Large"},
      {"a huge length", post + "Content-Length: 99999999999999999999999\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"a length that is not a number", post + "Content-Length: 5x\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"a negative length", post + "Content-Length: -1\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"over the cap, asking first", post + "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    int fd = connectTo(r.port());
    sendAll(fd, c.request);
    std::string got = readAll(fd);
    ::close(fd);
    EXPECT_EQ(statusLine(got), c.status) << c.name << ":\n" << got;
    // A client that asks first must get the refusal itself, not an invitation to send the body.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_EQ(statusLine(bytes->answerBytes(c.request)), c.status) << c.name << " (as bytes)";
  }
  EXPECT_EQ(calls, 0);
  // A body with its length, under the cap, is read and answered, both ways.
  const std::string fine = post + "Content-Length: 5\r\n\r\nhello";
  int fd = connectTo(r.port());
  sendAll(fd, fine);
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("read 5"), std::string::npos) << got;
  EXPECT_NE(bytes->answerBytes(fine).find("read 5"), std::string::npos);
  // One call came over the socket and one through answerBytes.
  EXPECT_EQ(calls, 2);
}

TEST(WebServer, AHugeChunkedOrCompressedBodyIsRefusedWithoutBeingRead) {
  std::atomic<int> calls{0};
  Running r(counted(calls));
  // Server and test share this process, so its resident memory includes whatever the server
  // buffers. It is measured after the start, to leave the cost of starting out.
  const long before = residentBytes();

  // 300 MiB in chunks of 1 MiB: the answer comes and the connection closes long before.
  int fd = connectTo(r.port());
  // Reads on another thread, because the answer can arrive while this one is still sending.
  auto reading = std::async(std::launch::async, [fd] { return readAll(fd); });
  constexpr size_t total = 300u << 20;
  // Chunk sizes are hexadecimal: 100000 is 1,048,576, the 1 MiB that follows.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
  sendAll(fd, "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  size_t sent = 0;
  while (sent < total) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // A failed send is the expected way out. sent counts what the kernel accepted, which can be
    // more than the server read, so it is compared with the total and not with a small bound.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got = reading.get();
  ::close(fd);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 411 Length Required") << got;
  EXPECT_LT(sent, total) << "the server read the whole body";

  // A gzip body of 64 KiB that would expand to 64 MiB.
  const std::string bomb = gzipOfZeros(64u << 20);
  fd = connectTo(r.port());
  sendAll(fd, "POST /count HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(bomb.size()) + "\r\n\r\n");
  // Just 900 bytes of the announced length are sent, so the answer cannot depend on the full body
  // arriving. That length is also over MaxBody, yet 415 is expected: the encoding is judged before
  // the size.
  sendAll(fd, bomb.substr(0, 900));
  got = readAll(fd);
  ::close(fd);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 415 Unsupported Media Type") << got;

  EXPECT_EQ(calls, 0);
  // 32 MiB is below both the 300 MiB sent in chunks and the 64 MiB the gzip body expands to, so
  // holding either one whole would fail here.
  EXPECT_LT(residentBytes() - before, 32L << 20) << "memory grew while refusing";
}

TEST(WebServer, TheRequestLimitCoversTheBody) {
  std::atomic<int> calls{0};
  Options o = counted(calls);
  o.RequestLimit = 1s;
  Running r(std::move(o));
  int fd = connectTo(r.port());
  // The headers arrive at once and the length equals MaxBody without passing it, so time is what
  // has to end this request.
  sendAll(fd, "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  // One byte every 100 ms: each read is quick; the whole body would take 100 s.
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    char ch = 'x';
    char buf[64];
    // The || polls for a close only when the send worked. 200 rounds of 100 ms bound the loop at
    // 20 s.
    cut = ::send(fd, &ch, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(100ms);
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "a body trickled for 20 s was still being read";
  EXPECT_EQ(calls, 0);
}

TEST(WebServer, OneAddressCannotHoldEveryWorker) {
  Options o = pages();
  o.PerAddress = 4;
  // Longer than the test runs, so the slow connections are not freed by a timeout and the bound
  // per address has to do the work.
  o.RequestLimit = 60s;
  Running r(std::move(o));
  // 40 connections from one address, each sending half a request and then nothing: more than
  // the server has workers.
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connectTo(r.port()));
    // The blank line that ends the headers is left out, so each request stays unfinished.
    sendAll(slow.back(), "GET / HTTP/1.1\r\nHost: x\r\n");
  }
  // Another address is answered while they are connected...
  auto answered = std::async(std::launch::async, [&r] {
    // Every 127.x.x.x address is loopback on Linux, so this counts as a second client on the same
    // machine.
    int fd = connectTo(r.port(), "127.0.0.2");
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = readAll(fd);
    ::close(fd);
    return got;
  });
  std::string got = answered.get();
  EXPECT_EQ(statusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("page"), std::string::npos);
  // ...and, once its slow connections are sorted out, the crowded address is told to wait.
  std::this_thread::sleep_for(1s);
  // A complete request this time, so the 429 is due to the address and not to anything the request
  // lacks.
  int more = connectTo(r.port());
  sendAll(more, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(statusLine(readAll(more)), "HTTP/1.1 429 Too Many Requests");
  ::close(more);
  // Four of the slow ones are still being waited for; the rest were refused.
  int open = 0;
  for (int fd : slow) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // EAGAIN means the connection is open with nothing to read, so it is still held. A refused one
    // yields its answer or a close. The count must equal PerAddress.
    if (n < 0 && errno == EAGAIN) ++open;
    ::close(fd);
  }
  EXPECT_EQ(open, 4);
}

TEST(WebServer, AdmissionDecidesBeforeTheBodyIsSent) {
  std::atomic<int> calls{0};
  Options o;
  // The second function runs on the headers alone. A Response from it ends the request there,
  // while nullopt lets the body be read and the handler run.
  o.Routes.push_back({"POST", "/act",
                      [&calls](const Context&, const Request& r) {
                        ++calls;
                        return Response{.Body = r.Subject + " sent " + r.Body};
                      },
                      [](const Context&, Request& r) -> std::optional<Response> {
                        if (r.header("X-Token") != "good") return Response{.Status = 401, .Body = "who are you"};
                        // Written into the request that the handler later receives, which is how
                        // "alice" gets into the answer below.
                        r.Subject = "alice";
                        return std::nullopt;
                      }});
  Running r(std::move(o));
  // Headers promising a body that never comes: the refusal does not wait for it.
  int fd = connectTo(r.port());
  sendAll(fd, "POST /act HTTP/1.1\r\nHost: x\r\nX-Token: bad\r\nContent-Length: 500000\r\n\r\n");
  std::string got = readAll(fd);
  ::close(fd);
  EXPECT_EQ(statusLine(got), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(got.find("who are you"), std::string::npos);
  EXPECT_EQ(calls, 0);
  auto res = r.client().Post("/act", {{"X-Token", "good"}}, "hello", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "alice sent hello");
}

TEST(WebServer, RequestsAreAnsweredConcurrently) {
  constexpr int n = 12;
  // Counted down once per request, so exactly n requests may be made: going below zero is
  // undefined behaviour. n must also not exceed what the server runs at once, or the handlers
  // would wait for one that cannot start.
  std::latch all(n);
  Options o;
  o.Routes.push_back({"GET", "/wait", [&all](const Context&, const Request&) {
                        all.count_down();
                        // Returns only once every request is inside a handler at the same time.
                        bool together = all.try_wait();
                        // try_wait may return false even at zero, so it is polled. 100 rounds of
                        // 50 ms give up after 5 s, inside the client's 10 s read timeout, so the
                        // first handler to give up can still say "alone".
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
                        // Set before the sleep and awaited by the test, so the stop arrives while
                        // this request is being handled.
                        inside = true;
                        ctx.sleepFor(500ms);
                        // "finished" also shows that the handler's context was not cancelled while
                        // it slept, although the server's was.
                        return Response{.Body = ctx.done() ? "cut" : "finished"};
                      }});
  Running r(std::move(o));
  int idle = connectTo(r.port());
  // These 12 bytes stop inside the request line, so the server has no request it could answer.
  ASSERT_EQ(::send(idle, "GET /slow HT", 12, MSG_NOSIGNAL), 12);
  auto slow = std::async(std::launch::async, [&r] {
    auto res = r.client().Get("/slow");
    return res ? res->body : std::string("no answer");
  });
  while (!inside) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  r.ctx.cancel();
  // Takes the result out of the future, so the destructor of Running skips its own get().
  Status s = r.served.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s.has_value());
  EXPECT_EQ(slow.get(), "finished");
  // StopWithin is 3 s, so the idle client must be dropped without waiting that time out. The slow
  // answer needs only about half a second.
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
  // The first server still holds this port, so the failure must come from Listen, before Serve is
  // called.
  auto taken = Server::Listen(r.server->address(), pages());
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().text().find("cannot listen on " + r.server->address()), std::string::npos)
      << taken.error().text();
  // Each text breaks a different rule: no port, a port that is not a number, one above 65535, IPv6
  // without brackets, brackets around something that is not IPv6, and a negative port.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "::1:80", "[nope]:80", "host:-1"}) {
    auto s = Server::Listen(bad, pages());
    EXPECT_FALSE(s.has_value()) << bad;
  }
  // The brackets separate the address's own colons from the port and are not kept in Host.
  auto v6 = SplitAddress("[::1]:8080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Port, 8080);
  // An empty host means every IPv4 interface, not just loopback.
  auto any = SplitAddress(":9");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->Host, "0.0.0.0");
}

}  // namespace
}  // namespace vesk::web
