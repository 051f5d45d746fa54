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
#include <mutex>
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

// One connection as the HTTP library reads and writes it. Every wait is bounded: while the
// request line and headers are coming, by what is left of the header limit (however the
// client trickles them) and by a stop of the server; afterwards, by the read/write limit.
class Connection : public httplib::Stream {
 public:
  Connection(int sock, const std::atomic<bool>& stopping, milliseconds headerLimit, milliseconds readWriteLimit)
      : sock_(sock),
        stopping_(stopping),
        headerDeadline_(Clock::now() + headerLimit),
        readWriteLimit_(readWriteLimit) {}

  void headersRead() { inHeaders_ = false; }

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
    if (inHeaders_) deadline = std::min(deadline, headerDeadline_);
    for (;;) {
      // A client still sending its request at a stop is not answered; one being answered is.
      if (inHeaders_ && stopping_.load()) return false;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (r > 0) return true;  // ready, closed or failed: the read or write that follows says which
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int sock_;
  const std::atomic<bool>& stopping_;
  Clock::time_point headerDeadline_;
  milliseconds readWriteLimit_;
  bool inHeaders_ = true;
};

// Whether the response of the request being answered on this thread came from a handler, so
// that the library's error page does not replace what a handler answered.
thread_local bool answeredByHandler = false;

class HTTPServer : public httplib::Server {
 public:
  std::atomic<bool> stopping{false};
  milliseconds headerLimit{10000};
  milliseconds readWriteLimit{10000};

 private:
  // One request per connection, read through Connection so that its limits hold.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    {
      Connection conn(sock, stopping, headerLimit, readWriteLimit);
      bool closed = false;
      ok = process_request(conn, true, closed, [&](httplib::Request&) {
        conn.headersRead();
        answeredByHandler = false;
      });
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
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
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

const std::string& Server::address() const { return impl_->address; }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  VESK_ASSIGN_OR_RETURN(HostPort hp, SplitAddress(address));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.Otherwise) impl->options.Otherwise = notFound;
  HTTPServer& http = impl->http;
  http.headerLimit = impl->options.HeaderLimit;
  http.readWriteLimit = impl->options.ReadWriteLimit;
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
  auto dispatch = [self](const httplib::Request& hr, httplib::Response& hres) {
    answeredByHandler = true;
    const Options& opts = self->options;
    Request req;
    req.Method = hr.method == "HEAD" ? "GET" : hr.method;
    req.Path = hr.path;
    if (auto q = hr.target.find('?'); q != std::string::npos) req.Query = hr.target.substr(q + 1);
    req.Body = hr.body;
    req.RemoteAddr = hr.remote_addr;
    for (const auto& [k, v] : hr.headers) req.Headers.emplace(lower(k), v);
    const Handler* handle = &opts.Otherwise;
    for (const Route& r : opts.Routes)
      if (r.Method == req.Method && r.Path == req.Path) {
        handle = &r.Handle;
        break;
      }
    Response res;
    try {
      res = (*handle)(self->handlers, req);
    } catch (const std::exception& e) {
      if (opts.Log) opts.Log(fmt::format("{} {} could not be answered: {}", req.Method, req.Path, e.what()));
      res = Response{.Status = 500, .Body = "this request could not be answered"};
    }
    hres.status = res.Status;
    hres.set_content(std::move(res.Body), res.ContentType.c_str());
  };
  const char* any = ".*";
  http.Get(any, dispatch);
  http.Post(any, dispatch);
  http.Put(any, dispatch);
  http.Patch(any, dispatch);
  http.Delete(any, dispatch);
  http.Options(any, dispatch);
  // What the library answers itself (a method no route takes, a body over the cap, a request
  // it cannot read) gets a plain sentence; an answer from a handler is left as it is.
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [self](const httplib::Request& hr, httplib::Response& hres) -> httplib::Server::HandlerResponse {
        if (answeredByHandler) return httplib::Server::HandlerResponse::Unhandled;
        std::string body;
        switch (hres.status) {
          case 404:
          case 405: {
            Request req;
            req.Method = hr.method;
            req.Path = hr.path;
            Response r = self->options.Otherwise(self->handlers, req);
            hres.status = r.Status;
            hres.set_content(std::move(r.Body), r.ContentType.c_str());
            return httplib::Server::HandlerResponse::Handled;
          }
          case 413: body = "this request is larger than this server reads"; break;
          case 414: body = "this request's address is longer than this server reads"; break;
          default: body = "this is not a request this server can read"; break;
        }
        hres.set_content(body, "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));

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
  impl->address = v6 ? fmt::format("[{}]:{}", hp.Host, port) : fmt::format("{}:{}", hp.Host, port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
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
