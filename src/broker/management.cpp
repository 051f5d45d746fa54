/*
 * Manages RabbitMQ through its HTTP management API: accounts with their permissions, queues,
 * exchanges and bindings. The constructor splits the configured URL into host, path prefix and
 * credential; request uses these for each call, with a new HTTP client every time, and turns
 * transport failures and statuses of 300 or more into errors. The public methods build paths and
 * JSON bodies on top of it. Accounts are made in two steps, the user and then its permissions,
 * after the name has been checked.
 */
#include "broker/management.h"

#include <httplib.h>

#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace vesk::broker {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr int kTimeoutSeconds = 15;

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hexadecimal digits after the "%"; anything else is copied as it stands,
    // so "p%40ss" gives "p@ss" and "50%" stays "50%".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A name as one path segment.
std::string segment(std::string_view name) {
  // Escapes byte by byte: "a/b" becomes "a%2Fb" and stays one segment.
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string statusText(int status) {
  static const std::map<int, std::string> texts{{400, "Bad Request"},
                                                {401, "Unauthorized"},
                                                {403, "Forbidden"},
                                                {404, "Not Found"},
                                                {405, "Method Not Allowed"},
                                                {409, "Conflict"},
                                                {415, "Unsupported Media Type"},
                                                {500, "Internal Server Error"},
                                                {502, "Bad Gateway"},
                                                {503, "Service Unavailable"},
                                                {504, "Gateway Timeout"}};
  auto it = texts.find(status);
  return it == texts.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

}  // namespace

ManagementClient::ManagementClient(const Management& m) {
  std::string_view url = m.URL;
  std::size_t sep = url.find("://");
  std::string scheme(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    // The split comes before the decoding, so a colon written as "%3A" stays part of the user
    // name.
    std::size_t colon = info.find(':');
    user_ = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) password_ = percentDecode(info.substr(colon + 1));
    authority = authority.substr(at + 1);
    path = "";  // with a credential, the target is the scheme and host, then the API path
  }
  host_ = scheme + "://" + std::string(authority);
  // The API paths start with "/", so trailing slashes are dropped: "/mq/?x=1" gives the prefix
  // "/mq".
  prefix_ = std::string(path.substr(0, path.find_first_of("?#")));
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

ManagementClient::~ManagementClient() { std::fill(password_.begin(), password_.end(), '\0'); }

// GET returns what its receiver collected, the other verbs the body the client kept. A verb other
// than GET, PUT or POST is sent as DELETE, without the body. The time-outs bound connecting,
// reading and writing separately, not the call as a whole.
Result<std::string> ManagementClient::request(const std::string& verb, const std::string& path,
                                              const std::string& body) {
  httplib::Client cli(host_);
  cli.set_connection_timeout(kTimeoutSeconds, 0);
  cli.set_read_timeout(kTimeoutSeconds, 0);
  cli.set_write_timeout(kTimeoutSeconds, 0);
  if (!user_.empty()) cli.set_basic_auth(user_, password_);
  const std::string target = prefix_ + path;
  httplib::Result res{nullptr, httplib::Error::Unknown};
  std::string received;
  bool tooLong = false;
  if (verb == "GET") {
    res = cli.Get(target, [&](const char* data, std::size_t n) {
      // Checked before appending, so received never passes 1 MiB, and exactly 1 MiB is still
      // accepted. Returning false makes the client abort and leaves res without a response;
      // tooLong tells that apart from a transport failure.
      if (received.size() + n > kMaxBody) {
        tooLong = true;
        return false;
      }
      received.append(data, n);
      return true;
    });
  } else if (verb == "PUT") {
    res = cli.Put(target, body, "application/json");
  } else if (verb == "POST") {
    res = cli.Post(target, body, "application/json");
  } else {
    res = cli.Delete(target);
  }
  if (!res) {
    if (tooLong) return fail(errorf("the broker's management API answered {} {} with more than 1 MiB", verb, path));
    std::string why = res.error() == httplib::Error::Connection
                          ? "nothing answered there"
                          : "the request failed (" + httplib::to_string(res.error()) + ")";
    return fail(errorf("the broker's management API at {} did not answer {} {}: {}", host_, verb, path, why));
  }
  if (res->status < 300) return verb == "GET" ? received : res->body;
  if (verb == "GET")
    return fail(errorf("the broker's management API answered {} to GET {}", statusText(res->status), path));
  std::string said = res->body.substr(0, 4096);
  return fail(errorf("the broker's management API answered {} to {} {}: {}", statusText(res->status), verb, path,
                     trimSpace(said)));
}

// PUT creates the user or updates the one of that name, so a repeated call sets the new password.
Status ManagementClient::putUser(const std::string& name, const std::string& password) {
  nlohmann::json body = {{"password", password}, {"tags", ""}};
  std::string text = body.dump();
  auto r = request("PUT", "/api/users/" + segment(name), text);
  std::fill(text.begin(), text.end(), '\0');
  if (!r) return fail(r.error());
  return {};
}

Status ManagementClient::putPermissions(const std::string& name, const Scope& scope) {
  nlohmann::json body = {{"configure", scope.Configure}, {"write", scope.Write}, {"read", scope.Read}};
  // "%2f" is the default virtual host "/", already encoded. The user must exist by now, which is
  // why the callers run putUser first.
  VESK_TRY(request("PUT", "/api/permissions/%2f/" + segment(name), body.dump()));
  return {};
}

// If setting the permissions fails, the user stays behind; calling again with the same node
// repeats both steps.
Status ManagementClient::CreateNodeAccount(const std::string& node, const std::string& password) {
  VESK_TRY(CheckAccountName(node));
  if (auto s = putUser(node, password); !s)
    return fail(wrap(s.error(), "cannot create the broker account for {}", node));
  if (auto s = putPermissions(node, NodePermissions(node)); !s) {
    return fail(wrap(s.error(), "cannot scope the broker account for {}", node));
  }
  return {};
}

Status ManagementClient::CreateBuilderAccount(const std::string& name, const std::string& password) {
  VESK_TRY(CheckAccountName(name));
  if (auto s = putUser(name, password); !s)
    return fail(wrap(s.error(), "cannot create the broker account for {}", name));
  if (auto s = putPermissions(name, BuilderPermissions()); !s) {
    return fail(wrap(s.error(), "cannot scope the broker account for {}", name));
  }
  return {};
}

Result<std::string> ManagementClient::CreateModuleAccount(const std::string& node, const std::string& module,
                                                          const std::string& password, bool emits, bool consumes) {
  // The joined name is both the user that is created and the value returned, while
  // ModulePermissions takes the two parts separately.
  VESK_ASSIGN_OR_RETURN(std::string account, ModuleAccount(node, module));
  if (auto s = putUser(account, password); !s) {
    return fail(wrap(s.error(), "cannot create the broker account for {} on {}", module, node));
  }
  if (auto s = putPermissions(account, ModulePermissions(node, module, emits, consumes)); !s) {
    return fail(wrap(s.error(), "cannot scope the broker account for {} on {}", module, node));
  }
  return account;
}

// request fails on a 404, so removing an account that does not exist is an error, unlike
// JetStream::DeleteConsumer.
Status ManagementClient::RemoveNodeAccount(const std::string& node) {
  if (!safeName(node)) return fail(errorf("{} is not a broker account name", quote(node)));
  VESK_TRY(request("DELETE", "/api/users/" + segment(node), ""));
  return {};
}

Result<std::vector<std::string>> ManagementClient::Accounts() {
  VESK_ASSIGN_OR_RETURN(std::string body, request("GET", "/api/users", ""));
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_array())
    return fail("the broker's management API answered GET /api/users with something that is not a list");
  std::vector<std::string> names;
  for (const auto& u : j) {
    // Entries without a string name are skipped rather than failing the whole list.
    if (u.is_object() && u.contains("name") && u["name"].is_string()) names.push_back(u["name"].get<std::string>());
  }
  return names;
}

Status ManagementClient::EnsureModuleQueue(const std::string& node, const std::string& module) {
  // For node "n1" and module "web" the queue is "n1.web.events". Messages it dead-letters go to
  // the "vesk.events.dead" exchange, which EnsureEventExchanges declares.
  nlohmann::json body = {{"durable", true}, {"arguments", {{"x-dead-letter-exchange", "vesk.events.dead"}}}};
  if (auto s = request("PUT", "/api/queues/%2f/" + segment(node + "." + module + ".events"), body.dump()); !s) {
    return fail(wrap(s.error(), "cannot declare the queue for {} on {}", module, node));
  }
  return {};
}

// The binding comes last because it needs both its exchange and its queue to exist. These two can
// share the name "vesk.events.dead" since RabbitMQ keeps exchange and queue names apart. The first
// failure returns and leaves earlier declarations in place.
Status ManagementClient::EnsureEventExchanges() {
  const std::string topic = nlohmann::json{{"type", "topic"}, {"durable", true}}.dump();
  for (const char* name : {"vesk.events", "vesk.rpc", "vesk.events.dead"}) {
    if (auto s = request("PUT", "/api/exchanges/%2f/" + segment(name), topic); !s) {
      return fail(wrap(s.error(), "cannot declare the {} exchange", name));
    }
  }
  if (auto s =
          request("PUT", "/api/queues/%2f/" + segment("vesk.events.dead"), nlohmann::json{{"durable", true}}.dump());
      !s) {
    return fail(wrap(s.error(), "cannot declare the dead-letter queue"));
  }
  // "#" matches every routing key on a topic exchange, so the queue receives whatever is
  // dead-lettered.
  if (auto s = request("POST", "/api/bindings/%2f/e/vesk.events.dead/q/vesk.events.dead",
                       nlohmann::json{{"routing_key", "#"}}.dump());
      !s) {
    return fail(wrap(s.error(), "cannot bind the dead-letter queue"));
  }
  return {};
}

}  // namespace vesk::broker
