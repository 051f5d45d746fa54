// A small HTTP server for the long-running pages and interfaces (the board, the command API,
// metrics): exact routes, a limit on the time a client may take to send its request headers,
// a cap on request bodies, one request per connection, and a graceful stop when the context
// is cancelled. The HTTP library stays inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::web {

struct Request {
  std::string Method;  // "GET", "POST", … ("HEAD" is answered like "GET", without the body)
  std::string Path;    // the path alone, without the query
  std::string Query;   // what follows "?", as sent ("" without one)
  std::string Body;
  std::string RemoteAddr;
  // Header names in lower case.
  std::multimap<std::string, std::string> Headers;

  // The first value of a header (name in any case), or "".
  std::string header(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
  // Further headers of the answer ("WWW-Authenticate", …).
  std::map<std::string, std::string> Headers;
};

// A handler answers one request. The context is cancelled when the server stops.
using Handler = std::function<Response(const Context& ctx, const Request& req)>;

struct Route {
  std::string Method;  // matched exactly
  std::string Path;    // matched exactly: no patterns
  Handler Handle;
};

struct Options {
  std::vector<Route> Routes;
  // Answers every request that no route takes; without one: 404 "404 page not found".
  Handler Otherwise;
  // Writes what the server refuses by itself (a body over the cap, a request it cannot read)
  // from the status and its sentence; without one, the sentence is sent as plain text.
  std::function<Response(int status, const std::string& text)> Refused;
  // The time a client has, from connecting, to send its request line and headers.
  std::chrono::milliseconds HeaderLimit = std::chrono::seconds(10);
  // The time one read of a body or one write may wait.
  std::chrono::milliseconds ReadWriteLimit = std::chrono::seconds(10);
  // Bodies larger than this are answered 413 without calling a handler.
  std::size_t MaxBody = 1 << 20;
  // How long a stop waits for requests being answered before it closes them.
  std::chrono::milliseconds StopWithin = std::chrono::milliseconds(4500);
  // Where a handler that threw, or a failure to answer, is told (one line each); may be empty.
  std::function<void(std::string_view line)> Log;
};

// A listening server. Listen binds the address at once, so a taken or unreadable address is
// an error before anything is served; Serve then answers requests until its context is
// cancelled.
class Server {
 public:
  // address: "host:port", "[v6]:port" or ":port" (every interface); port 0 takes a free one.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address bound, with the port the system gave for port 0 ("127.0.0.1:41234").
  const std::string& address() const;

  // Serves until ctx is cancelled, then stops: no new connections, requests being answered
  // get StopWithin to finish, connections still sending headers are closed. A stop this way
  // is success; any other failure to serve is the error.
  Status Serve(const Context& ctx);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" as Listen reads it; the error says what is wrong.
struct HostPort {
  std::string Host;
  int Port = 0;
};
Result<HostPort> SplitAddress(std::string_view address);

}  // namespace vesk::web
