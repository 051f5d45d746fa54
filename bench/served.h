// What the serve benchmarks share: the built `serve` run as the unit runs it, with its log in a
// file, and one fresh vesk for it on the servers of scripts/services (VESK_TEST_POSTGRES,
// VESK_TEST_AMQP, VESK_TEST_PG_PORT).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "db/proxy.h"
#include "db/testdb.h"
#include "envfile/envfile.h"
#include "inventory/nodes.h"
#include "link/bus.h"

extern char** environ;

namespace vesk::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().text() << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

class ServeProcess {
 public:
  explicit ServeProcess(const std::string& log) : log_(log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = VESK_CONTROLLER_BINARY, word = "serve";
    char* argv[] = {bin.data(), word.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServeProcess() { Stop(SIGTERM); }
  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  bool WaitConsuming(Duration within = 60s) {
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (count(consumingMark) > consumingSeen) {
        consumingSeen = count(consumingMark);
        return true;
      }
    return false;
  }
  // How many lines of the log hold text. Reads only what was written since the last count of
  // the same text, so that polling a long log does not take the processor serve is measured on.
  size_t count(const std::string& text) const {
    Counted& c = counted_[text];
    std::ifstream in(log_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.offset));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t whole = fresh.rfind('\n');
    if (whole == std::string::npos) return c.n;
    fresh.resize(whole + 1);  // a line still being written is counted once it ends
    c.offset += fresh.size();
    for (size_t at = fresh.find(text); at != std::string::npos; at = fresh.find(text, at + 1)) ++c.n;
    return c.n;
  }
  pid_t pid() const { return pid_; }
  static inline const std::string consumingMark = "consuming what nodes say";
  size_t consumingSeen = 0;

 private:
  std::string log_;
  pid_t pid_ = -1;
  struct Counted {
    size_t offset = 0, n = 0;
  };
  mutable std::map<std::string, Counted> counted_;
};

inline long rssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The file descriptors the process holds.
inline long openFiles(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// One fresh vesk: its stores, a virtual host, relays in front of PostgreSQL and the broker, and
// the environment a serve started now reads. A direct vesk points serve at PostgreSQL and the
// broker themselves, as an installed serve is: the relays (threads of this process, on the
// same processors) would add two hops to every statement that the bound it is compared with
// does not make.
struct Vesk {
  std::unique_ptr<testsupport::TestDatabase> inv, id;
  std::unique_ptr<testsupport::TestVhost> vhost;
  std::unique_ptr<testsupport::Relay> pg, amqp;
  std::string log;

  explicit Vesk(const std::string& name, int nodes, bool direct = false) {
    inv = testsupport::TestDatabase::migrated("inventory");
    id = testsupport::TestDatabase::migrated("identity");
    vhost = must(testsupport::TestVhost::Make("faults-" + name + "-" + inv->name()), "vhost");
    std::string amqpURL = std::getenv("VESK_TEST_AMQP");
    pg = std::make_unique<testsupport::Relay>(std::stoi(std::getenv("VESK_TEST_PG_PORT")));
    amqp = std::make_unique<testsupport::Relay>(std::stoi(amqpURL.substr(amqpURL.rfind(':') + 1)));
    std::string url = vhost->URL();
    auto at = url.find('@');
    std::string through =
        url.substr(0, at + 1) + "127.0.0.1:" + std::to_string(amqp->port()) + url.substr(url.find('/', at));
    ::setenv("VESK_STORE_INVENTORY",
             direct ? inv->conninfo().c_str()
                    : must(envfile::WithPort(inv->conninfo(), std::to_string(pg->port())), "port").c_str(),
             1);
    ::setenv("VESK_STORE_IDENTITY", id->conninfo().c_str(), 1);
    ::setenv("VESK_BROKER_AMQP", direct ? url.c_str() : through.c_str(), 1);
    for (const char* v : {"VESK_STORE_LICENCES", "VESK_BUS_NATS", "VESK_BROKER_MANAGEMENT", "VESK_BROKER_ADDRESS"})
      ::unsetenv(v);
    inventory::Inventory records(inv->open());
    for (int i = 0; i < nodes; ++i) (void)inventory::AddNode(Context::background(), records, "n" + std::to_string(i));
    (void)must(link::ConnectTo(Context::background(), url, "VESK_BROKER_AMQP"), "declare");
    static int made = 0;  // serves append to their logs: each vesk's are new
    log = fmt::format("/tmp/faults-bench-{}-{}-{}.log", name, getpid(), ++made);
    std::remove(log.c_str());
  }
  std::string q(const std::string& sql) { return inv->exec(sql).text(0, 0); }
};

}  // namespace vesk::bench
