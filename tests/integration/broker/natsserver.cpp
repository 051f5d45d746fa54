#include "natsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::testsupport {

namespace {

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void onError(natsConnection*, natsSubscription*, natsStatus err, void* closure) {
  if (err == NATS_NOT_PERMITTED) static_cast<NatsClient*>(closure)->violations++;
}

}  // namespace

void NatsServer::write(const std::string& accounts) const {
  std::ofstream(dir_ + "/server.conf") << "listen: \"127.0.0.1:" << port_ << "\"\n"
                                       << "jetstream { store_dir: \"" << dir_ << "/js\" }\n"
                                       << "include \"users.conf\"\n";
  std::ofstream(dir_ + "/users.conf") << accounts;
}

std::unique_ptr<NatsServer> NatsServer::Start(const std::string& accounts) {
  auto s = std::unique_ptr<NatsServer>(new NatsServer());
  char tmpl[] = "/tmp/vesk-nats-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  s->dir_ = tmpl;
  s->port_ = freePort();
  s->write(accounts);
  std::string conf = s->dir_ + "/server.conf", log = s->dir_ + "/log";
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execlp("nats-server", "nats-server", "-c", conf.c_str(), "-l", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  s->pid_ = pid;
  for (int i = 0; i < 100; ++i) {
    if (answers(s->port_)) return s;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      s->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

bool NatsServer::Reload(const std::string& accounts) {
  write(accounts);
  if (pid_ <= 0 || kill(pid_, SIGHUP) != 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

NatsServer::~NatsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string NatsServer::url(const std::string& user, const std::string& password) const {
  std::string cred = user.empty() ? "" : user + ":" + password + "@";
  return "nats://" + cred + "127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<NatsClient> NatsClient::Connect(const std::string& url, const std::string& inboxPrefix,
                                                natsStatus* failed) {
  auto c = std::unique_ptr<NatsClient>(new NatsClient());
  natsOptions* o = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, url.c_str());
  natsOptions_SetTimeout(o, 5000);
  natsOptions_SetMaxReconnect(o, 0);
  natsOptions_SetErrorHandler(o, onError, c.get());
  if (!inboxPrefix.empty()) natsOptions_SetCustomInboxPrefix(o, inboxPrefix.c_str());
  natsStatus s = natsConnection_Connect(&c->nc_, o);
  natsOptions_Destroy(o);
  if (failed != nullptr) *failed = s;
  if (s != NATS_OK) return nullptr;
  return c;
}

NatsClient::~NatsClient() {
  for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

bool NatsClient::waitForViolation(int before) {
  natsConnection_FlushTimeout(nc_, 2000);
  for (int i = 0; i < 40 && violations.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return violations.load() > before;
}

bool NatsClient::publishRefused(const std::string& subject) {
  int before = violations.load();
  natsConnection_PublishString(nc_, subject.c_str(), "x");
  return waitForViolation(before);
}

bool NatsClient::subscribeRefused(const std::string& subject) {
  int before = violations.load();
  natsSubscription* sub = nullptr;
  natsConnection_SubscribeSync(&sub, nc_, subject.c_str());
  bool refused = waitForViolation(before);
  natsSubscription_Destroy(sub);
  return refused;
}

natsSubscription* NatsClient::subscribe(const std::string& subject) {
  natsSubscription* sub = nullptr;
  if (natsConnection_SubscribeSync(&sub, nc_, subject.c_str()) != NATS_OK) return nullptr;
  subs_.push_back(sub);
  natsConnection_FlushTimeout(nc_, 2000);
  return sub;
}

bool NatsClient::publish(const std::string& subject, const std::string& data) {
  return natsConnection_PublishString(nc_, subject.c_str(), data.c_str()) == NATS_OK &&
         natsConnection_FlushTimeout(nc_, 2000) == NATS_OK;
}

bool receives(natsSubscription* sub) {
  if (sub == nullptr) return false;
  natsMsg* m = nullptr;
  natsStatus s = natsSubscription_NextMsg(&m, sub, 2000);
  natsMsg_Destroy(m);
  return s == NATS_OK;
}

}  // namespace vesk::testsupport
