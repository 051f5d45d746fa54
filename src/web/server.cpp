#include "web/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ip.h"

namespace vesk::web {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait for a socket may block before it looks again at whether the server stops.
constexpr milliseconds kSlice(100);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  ip.clear();
  port = -1;
  if (r != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// The connections of each client address that are slow to send their request.
struct Slow {
  std::mutex mu;
  std::map<std::string, std::size_t> by;
  std::size_t most = 8;

  bool full(const std::string& addr) {
    std::lock_guard lock(mu);
    auto it = by.find(addr);
    return it != by.end() && it->second >= most;
  }
  // Counts one more slow connection of addr, unless addr has as many as it may.
  bool take(const std::string& addr) {
    std::lock_guard lock(mu);
    std::size_t& n = by[addr];
    if (n >= most) return false;
    ++n;
    return true;
  }
  void give(const std::string& addr) {
    std::lock_guard lock(mu);
    if (--by[addr] == 0) by.erase(addr);
  }
};

// How long a client may take to send its request before it counts as slow.
constexpr milliseconds kSlowAfter(500);

// One connection as the HTTP library reads and writes it. Every wait is bounded: while the
// request (its line, headers and body) is coming, by what is left of the request limit
// (however the client trickles it), by a stop of the server, and by its address's share of
// slow connections; afterwards, by the write limit.
class Connection : public httplib::Stream {
 public:
  Connection(int sock, std::string peer, const std::atomic<bool>& stopping, Slow& slow, milliseconds requestLimit,
             milliseconds readWriteLimit)
      : sock_(sock),
        peer_(std::move(peer)),
        stopping_(stopping),
        slow_(slow),
        started_(Clock::now()),
        requestDeadline_(started_ + requestLimit),
        readWriteLimit_(readWriteLimit) {}
  ~Connection() override { requestRead(); }

  void requestRead() {
    inRequest_ = false;
    if (countedSlow_) slow_.give(peer_);
    countedSlow_ = false;
  }

  bool is_readable() const override { return wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (!wait(POLLIN)) return -1;
    ssize_t n;
    do n = ::recv(sock_, ptr, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(short events) const {
    Clock::time_point deadline = Clock::now() + readWriteLimit_;
    if (inRequest_) deadline = std::min(deadline, requestDeadline_);
    for (;;) {
      // A client still sending its request at a stop is not answered; one being answered is.
      if (inRequest_ && stopping_.load()) return false;
      auto now = Clock::now();
      // A client slow to send its request holds a worker: only a few per address may.
      if (inRequest_ && !countedSlow_ && now - started_ >= kSlowAfter) {
        if (!slow_.take(peer_)) return false;
        countedSlow_ = true;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (r > 0) return true;  // ready, closed or failed: the read or write that follows says which
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int sock_;
  std::string peer_;
  const std::atomic<bool>& stopping_;
  Slow& slow_;
  Clock::time_point started_, requestDeadline_;
  milliseconds readWriteLimit_;
  bool inRequest_ = true;
  mutable bool countedSlow_ = false;
};

// A request given as bytes, and the bytes of its answer (answerBytes).
class Bytes : public httplib::Stream {
 public:
  Bytes(std::string_view in, std::string_view peer) : in_(in), peer_(peer) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_;
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 80;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string out;

 private:
  std::string_view in_;
  std::string peer_;
};

// What the thread answering a request knows about it between the library's steps.
struct Current {
  Connection* conn = nullptr;  // none for answerBytes
  // The answer now in the response came from a handler or an admission, so that the library's
  // error page does not replace it.
  bool answered = false;
  // The request was answered before its body was read: the body may still be arriving.
  bool bodyLeft = false;
  // The request as it was admitted, before its body was read.
  std::optional<Request> admitted;
};
thread_local Current current;

// Methods whose requests the library reads a body for.
bool bodyExpected(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

struct Refusal {
  int status;
  std::string text;
};

// Refuses any body the library would read without a bound before a byte of it is read: one
// sent in chunks (whose size the library does not cap), one compressed (which it would expand
// without a cap), one whose length is not a plain number, and one over the cap.
std::optional<Refusal> framing(const httplib::Request& hr, std::size_t maxBody) {
  if (hr.has_header("Transfer-Encoding"))
    return Refusal{411, "this server reads a body only when its length is given (Content-Length), not in chunks"};
  if (hr.has_header("Content-Encoding"))
    return Refusal{415, "this server reads a body only as it is, not compressed (Content-Encoding)"};
  const size_t lengths = hr.get_header_value_count("Content-Length");
  if (lengths > 1) return Refusal{400, "this request gives its length more than once"};
  if (lengths == 1) {
    const std::string v = hr.get_header_value("Content-Length");
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Refusal{400, "this request's length is not a number"};
    if (std::stoull(v) > maxBody) return Refusal{413, "this request is larger than this server reads"};
  }
  return std::nullopt;
}

class HTTPServer : public httplib::Server {
 public:
  std::atomic<bool> stopping{false};
  milliseconds requestLimit{10000};
  milliseconds readWriteLimit{10000};
  Slow slow;
  // The whole answer to a connection from an address with as many slow connections as it may.
  std::string tooMany;

  std::string answer(std::string_view request, std::string_view peer) {
    Bytes bytes(request, peer);
    bool closed = false;
    current = Current{};
    process_request(bytes, true, closed, [](httplib::Request&) {});
    current = Current{};
    return std::move(bytes.out);
  }

 private:
  // One request per connection, read through Connection so that its limits hold.
  bool process_and_close_socket(socket_t sock) override {
    std::string peer;
    int port = 0;
    addressOf(sock, true, peer, port);
    bool ok = false;
    if (slow.full(peer)) {
      // Told why without reading what it sends, and let go at once; the write does not wait.
      (void)::send(sock, tooMany.data(), tooMany.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      bool bodyLeft = false;
      {
        Connection conn(sock, peer, stopping, slow, requestLimit, readWriteLimit);
        bool closed = false;
        ok = process_request(conn, true, closed, [&](httplib::Request&) {
          current = Current{};
          current.conn = &conn;
        });
        bodyLeft = current.bodyLeft;
        current = Current{};
      }
      if (bodyLeft) linger(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // After an answer given before the client finished sending: stops sending, and reads and
  // drops what still arrives for a short while, so that closing does not reset the connection
  // before the client has read the answer.
  static void linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto until = Clock::now() + milliseconds(250);
    std::size_t dropped = 0;
    char buf[16384];
    while (dropped < (8u << 20)) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }
};

Response notFound(const Context&, const Request&) {
  return Response{.Status = 404, .ContentType = "text/plain; charset=utf-8", .Body = "404 page not found"};
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto it = Headers.find(lower(name));
  return it == Headers.end() ? std::string() : it->second;
}

Result<HostPort> SplitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(errorf("the address {} has no port: write it as host:port", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto a = parseAddr(host);
    if (!a || !a->v6) return fail(errorf("the address {} has no IPv6 address in its brackets", address));
  } else if (host.find(':') != std::string_view::npos) {
    return fail(errorf("the address {} has an IPv6 address outside brackets: write it as [addr]:port", address));
  }
  HostPort out;
  out.Host = host.empty() ? "0.0.0.0" : std::string(host);
  if (port == "0") {
    out.Port = 0;
  } else if (auto p = decimalPort(port)) {
    out.Port = static_cast<int>(*p);
  } else {
    return fail(errorf("the address {} has no port from 0 to 65535 after its last colon", address));
  }
  return out;
}

struct Server::Impl {
  HTTPServer http;
  Options options;
  std::string address;
  // What handlers are given: cancelled when a stop has waited StopWithin for them.
  Context handlers = Context::background().withCancel();

  const Route* routeFor(const std::string& method, const std::string& path) const {
    for (const Route& r : options.Routes)
      if (r.Method == method && r.Path == path) return &r;
    return nullptr;
  }

  Response refusal(int status, const std::string& text) const {
    if (options.Refused) return options.Refused(status, text);
    Response r;
    r.Status = status;
    r.Body = text;
    return r;
  }

  // Decides a request from its line and headers, before its body is read: an answer refuses
  // it (or, for a path no route takes, answers it) there and then; nothing means its body is
  // read and its route's handler called.
  std::optional<Response> early(const httplib::Request& hr) const {
    if (auto r = framing(hr, options.MaxBody)) return refusal(r->status, r->text);
    Request req = requestOf(hr);
    const Route* route = routeFor(req.Method, req.Path);
    if (!route) return options.Otherwise(handlers, req);
    if (bodyExpected(hr.method) && !hr.has_header("Content-Length"))
      return refusal(411, "this server reads a body only when its length is given (Content-Length)");
    if (route->Admit)
      if (auto refused = route->Admit(handlers, req)) return refused;
    current.admitted = std::move(req);
    return std::nullopt;
  }

  static Request requestOf(const httplib::Request& hr) {
    Request req;
    req.Method = hr.method == "HEAD" ? "GET" : hr.method;
    req.Path = hr.path;
    if (auto q = hr.target.find('?'); q != std::string::npos) req.Query = hr.target.substr(q + 1);
    req.RemoteAddr = hr.remote_addr;
    for (const auto& [k, v] : hr.headers) req.Headers.emplace(lower(k), v);
    return req;
  }

  static void write(const Response& r, httplib::Response& hres) {
    hres.status = r.Status;
    for (const auto& [k, v] : r.Headers) hres.set_header(k, v);
    hres.set_content(r.Body, r.ContentType.c_str());
  }

  // Writes an early answer: what the library then writes is this, and the body is left unread.
  void answerEarly(const Response& r, httplib::Response& hres) const {
    if (current.conn) current.conn->requestRead();
    current.answered = true;
    current.bodyLeft = true;
    write(r, hres);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::string& Server::address() const { return impl_->address; }

std::unique_ptr<Server> Server::Unbound(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.Otherwise) impl->options.Otherwise = notFound;
  HTTPServer& http = impl->http;
  http.requestLimit = impl->options.RequestLimit;
  http.readWriteLimit = impl->options.ReadWriteLimit;
  http.slow.most = impl->options.PerAddress;
  {
    Response r = impl->refusal(429, "this address has too many requests open at once; try again shortly");
    std::string head = fmt::format("HTTP/1.1 429 Too Many Requests\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                   r.ContentType, r.Body.size());
    for (const auto& [k, v] : r.Headers) head += k + ": " + v + "\r\n";
    http.tooMany = head + "Connection: close\r\n\r\n" + r.Body;
  }
  http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  http.set_payload_max_length(impl->options.MaxBody);
  http.set_keep_alive_max_count(1);
  // SO_REUSEADDR alone: the library's default also sets SO_REUSEPORT, which would let a second
  // server take the same port without an error.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  Impl* self = impl.get();
  // Runs once the headers are read and before the body is: the library reads a body only
  // after this has let the request through.
  http.set_pre_routing_handler(
      [self](const httplib::Request& hr, httplib::Response& hres) -> httplib::Server::HandlerResponse {
        if (current.admitted) return httplib::Server::HandlerResponse::Unhandled;  // decided at "Expect"
        if (auto r = self->early(hr)) {
          self->answerEarly(*r, hres);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // A client that asks before sending its body is told the answer instead of being invited to
  // send it when the request is refused anyway.
  http.set_expect_100_continue_handler([self](const httplib::Request& hr, httplib::Response& hres) {
    if (auto r = self->early(hr)) {
      self->answerEarly(*r, hres);
      return hres.status;
    }
    return 100;
  });
  auto dispatch = [self](const httplib::Request& hr, httplib::Response& hres) {
    if (current.conn) current.conn->requestRead();
    current.answered = true;
    const Options& opts = self->options;
    if (!current.admitted) {  // the library always asks first; should it not have, ask now
      if (auto r = self->early(hr)) return Impl::write(*r, hres);
    }
    Request req = std::move(*current.admitted);
    current.admitted.reset();
    req.Body = hr.body;
    const Route* route = self->routeFor(req.Method, req.Path);
    const Handler* handle = route ? &route->Handle : &opts.Otherwise;
    Response res;
    try {
      res = (*handle)(self->handlers, req);
    } catch (const std::exception& e) {
      if (opts.Log) opts.Log(fmt::format("{} {} could not be answered: {}", req.Method, req.Path, e.what()));
      res = Response{.Status = 500, .Body = "this request could not be answered"};
    }
    Impl::write(res, hres);
  };
  const char* any = ".*";
  http.Get(any, dispatch);
  http.Post(any, dispatch);
  http.Put(any, dispatch);
  http.Patch(any, dispatch);
  http.Delete(any, dispatch);
  http.Options(any, dispatch);
  // What the library answers itself (a request it cannot read, a body cut short) gets a plain
  // sentence; an answer from a handler or an admission is left as it is.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [self](const httplib::Request& hr, httplib::Response& hres) -> httplib::Server::HandlerResponse {
        if (current.answered) return httplib::Server::HandlerResponse::Unhandled;
        std::string body;
        switch (hres.status) {
          case 404:
          case 405: {
            Request req;
            req.Method = hr.method;
            req.Path = hr.path;
            Impl::write(self->options.Otherwise(self->handlers, req), hres);
            return httplib::Server::HandlerResponse::Handled;
          }
          case 413: body = "this request is larger than this server reads"; break;
          case 414: body = "this request's address is longer than this server reads"; break;
          default: body = "this is not a request this server can read"; break;
        }
        Impl::write(self->refusal(hres.status, body), hres);
        return httplib::Server::HandlerResponse::Handled;
      }));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  VESK_ASSIGN_OR_RETURN(HostPort hp, SplitAddress(address));
  std::unique_ptr<Server> server = Unbound(std::move(options));
  HTTPServer& http = server->impl_->http;
  int port = hp.Port;
  if (port == 0) {
    port = http.bind_to_any_port(hp.Host);
    if (port < 0) port = 0;
  } else if (!http.bind_to_port(hp.Host, port)) {
    port = 0;
  }
  if (port == 0) {
    int e = errno;
    return fail(errorf("cannot listen on {}: {}", address,
                       e ? std::string(std::strerror(e)) : std::string("the address cannot be bound")));
  }
  bool v6 = hp.Host.find(':') != std::string::npos;
  server->impl_->address = v6 ? fmt::format("[{}]:{}", hp.Host, port) : fmt::format("{}:{}", hp.Host, port);
  return server;
}

std::string Server::answerBytes(std::string_view request, std::string_view peer) {
  return impl_->http.answer(request, peer);
}

Status Server::Serve(const Context& ctx) {
  Impl& self = *impl_;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;

  // Stops the server once ctx is done: refuses new connections at once, drops connections
  // still sending headers, and gives requests being answered StopWithin before their
  // context is cancelled.
  std::thread stopper([&] {
    std::unique_lock lock(mu);
    while (!finished && !ctx.done()) cv.wait_for(lock, kSlice);
    if (finished) return;
    self.http.stopping = true;
    auto cancelAt = Clock::now() + self.options.StopWithin;
    while (!finished) {
      lock.unlock();
      self.http.stop();  // again until the accept loop has seen it, should it not be running yet
      lock.lock();
      if (Clock::now() >= cancelAt) self.handlers.cancel();
      cv.wait_for(lock, milliseconds(20));
    }
  });

  bool ok = self.http.listen_after_bind();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  stopper.join();
  self.handlers.cancel();
  if (!ok && !ctx.done()) return fail(errorf("serving on {} stopped: the listening socket failed", self.address));
  return {};
}

}  // namespace vesk::web
