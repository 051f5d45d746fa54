// A small HTTP server for the long-running pages and interfaces (the board, the command API,
// metrics): exact routes, one limit on the time a client may take to send its whole request
// (line, headers and body), bodies only with a length given and under a cap, a bound on the
// slow connections one client address may hold, one request per connection, and a graceful
// stop when the context is cancelled. The HTTP library stays inside server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  // Who sent it, as the route's admission found before the body was read (empty without one).
  std::string Subject, Issuer;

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

// Decides from the request line and headers alone (Body is still empty) whether a request is
// read any further: a response refuses it before a byte of its body is read; nothing lets it
// through. It may note who sent it (Subject, Issuer) for the handler.
using Admission = std::function<std::optional<Response>(const Context& ctx, Request& req)>;

struct Route {
  std::string Method;  // matched exactly
  std::string Path;    // matched exactly: no patterns
  Handler Handle;
  Admission Admit = {};  // may be empty: every request is read
};

struct Options {
  std::vector<Route> Routes;
  // Answers every request that no route takes; without one: 404 "404 page not found".
  Handler Otherwise;
  // Writes what the server refuses by itself (a body over the cap or without a length, a
  // request it cannot read, a client with too many connections) from the status and its
  // sentence; without one, the sentence is sent as plain text.
  std::function<Response(int status, const std::string& text)> Refused;
  // The time a client has, from connecting, to send its whole request: the request line, the
  // headers and the body, however it trickles them.
  std::chrono::milliseconds RequestLimit = std::chrono::seconds(10);
  // The time one write of an answer may wait.
  std::chrono::milliseconds ReadWriteLimit = std::chrono::seconds(10);
  // Bodies are read only with a Content-Length, sent as they are: a body sent in chunks or
  // without a length is answered 411, a compressed one 415, and one larger than this 413,
  // all before any of it is read and without calling a handler.
  std::size_t MaxBody = 1 << 20;
  // The most connections of one client address that may be slow to send their request (still
  // sending it half a second after connecting). While an address has that many, its new
  // connections are answered 429 and closed at once, and one more of its connections that
  // turns slow is closed: one address cannot hold every worker, however it trickles.
  std::size_t PerAddress = 8;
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
  // A server that listens nowhere, for answerBytes.
  static std::unique_ptr<Server> Unbound(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address bound, with the port the system gave for port 0 ("127.0.0.1:41234").
  const std::string& address() const;

  // Serves until ctx is cancelled, then stops: no new connections, requests being answered
  // get StopWithin to finish, connections still sending headers are closed. A stop this way
  // is success; any other failure to serve is the error.
  Status Serve(const Context& ctx);

  // Answers one request given as the bytes a client would send, from peer, and returns the
  // bytes of the answer, through every check and route a connection goes through. For tests
  // and fuzzing: needs no Serve and touches no socket.
  std::string answerBytes(std::string_view request, std::string_view peer = "127.0.0.1");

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
