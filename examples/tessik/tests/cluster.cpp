/*
 * Sets up a throwaway PostgreSQL cluster under /tmp and hands out how to reach it. The first call
 * to cluster() runs initdb and pg_ctl through the shell, and later calls get the same server or
 * the same reason for failure. The running cluster lives in a static, whose destructor stops the
 * server and then removes its directory.
 */
#include "cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tessik::testing {
namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed again, so another process may take the port before PostgreSQL does. Returns 0 on failure.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Cluster {
 public:
  ~Cluster() {
    // The server has to be gone before its directory is removed, hence -w. Immediate mode skips
    // the final checkpoint, which data about to be deleted does not need.
    if (started_) shell(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool start(std::string& whyNot) {
    const char* bin = std::getenv("VESK_TEST_PG_BIN");
    bin_ = bin && *bin ? bin : "/usr/lib/postgresql/15/bin";
    if (access((bin_ + "/initdb").c_str(), X_OK) != 0) {
      whyNot = "PostgreSQL's programs are not in " + bin_ + " (set VESK_TEST_PG_BIN)";
      return false;
    }
    char pattern[] = "/tmp/tessik-pg-XXXXXX";
    if (!mkdtemp(pattern)) {
      whyNot = "cannot make a directory for the cluster";
      return false;
    }
    // Set as soon as the directory exists, so the destructor removes it even when a later step
    // fails.
    dir_ = pattern;
    // PostgreSQL refuses to run as root: then it runs as the postgres user.
    if (geteuid() == 0) {
      passwd* pg = getpwnam("postgres");
      if (!pg || chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
        whyNot = "running as root, and there is no postgres user to run the cluster as";
        return false;
      }
      // From here shell runs its commands through su, so the directory must already belong to
      // postgres.
      asPostgres_ = true;
    }
    // Nobody logs in as the superuser over TCP; initdb wants a password anyway.
    if (!shell("head -c 24 /dev/urandom | base64 > " + dir_ + "/pw")) {
      whyNot = "cannot write the superuser's password file";
      return false;
    }
    if (!shell(bin_ + "/initdb -D " + dir_ + "/data -U postgres --pwfile=" + dir_ +
               "/pw --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 -N > " + dir_ +
               "/initdb.log 2>&1")) {
      whyNot = "initdb failed:\n" + slurp(dir_ + "/initdb.log");
      return false;
    }
    // Each attempt takes a fresh port, in case the last one was taken in the meantime.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      server_.port = freePort();
      started_ = shell(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/log -w -t 30 -o \"-p " +
                       std::to_string(server_.port) + " -k " + dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off\" start >/dev/null 2>&1");
    }
    if (!started_) {
      whyNot = "the cluster did not start:\n" + slurp(dir_ + "/log");
      return false;
    }
    // A host that begins with a slash is a socket directory to libpq, here the one given to the
    // server with -k. The port still matters, because it is part of the socket file's name.
    server_.admin = "host=" + dir_ + " port=" + std::to_string(server_.port) + " user=postgres dbname=postgres";
    return true;
  }

  const Server& server() const { return server_; }

 private:
  bool shell(const std::string& command) const {
    // The command goes between single quotes, so it must not contain any itself; that is why
    // pg_ctl's options above are in double quotes.
    std::string line = asPostgres_ ? "su postgres -s /bin/sh -c '" + command + "'" : command;
    return std::system(line.c_str()) == 0;
  }

  std::string bin_;
  std::string dir_;
  bool asPostgres_ = false;
  bool started_ = false;
  Server server_;
};

}  // namespace

const Server* cluster(std::string& whyNot) {
  static std::string why;
  // Initialised once per process, so a failed start is not tried again. It fills why, which is
  // declared first for that reason.
  static std::unique_ptr<Cluster> running = [] {
    auto c = std::make_unique<Cluster>();
    if (!c->start(why)) c.reset();
    return c;
  }();
  if (!running) {
    whyNot = why;
    return nullptr;
  }
  return &running->server();
}

}  // namespace tessik::testing
