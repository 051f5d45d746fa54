// The tessik program as a node runs it: its messages, exit statuses and signals.
// Nothing here needs a PostgreSQL server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child.h"

namespace tessik {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::runTessik;
using testing::TempDir;

// A port that accepts connections and never says a word: a connection attempt waits forever.
class SilentServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Nothing calls accept, yet the kernel still completes the TCP handshake for a listening socket,
  // so libpq connects, sends its startup message and waits for an answer that does not come.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::string connection() const { return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The secret path does not exist, and the tests using this manifest still expect connection
// errors: the connection is attempted before a password file is read.
const std::string kOneConsumer =
    R"({"requirement": "postgres", "given": [{"from": "shop", "node": "web1", "secret": "/nowhere", "values": {"name": "shop"}}]})";

TEST(Program, WithoutAManifestNothingHasBeenGranted) {
  TempDir grants;
  auto done = runTessik({}, {{"GRANTS", grants.path().string()}});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "nothing has been granted to this machine\n");
  EXPECT_EQ(done.err, "");
}

TEST(Program, ReportsFailuresOnStandardErrorWithStatusOne) {
  TempDir grants;
  grants.write("vesk.json", "{\"given\": 1}");
  auto unreadable = runTessik({}, {{"GRANTS", grants.path().string()}});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "vesk-provision-postgres: the manifest at " + grants.path().string() +
                                " is not readable: \"given\" is not a list\n");

  // With a readable manifest that names a consumer, the run goes on to PostgreSQL. The password's
  // opening quote is never closed, so libpq rejects the string before it tries to connect.
  grants.write("vesk.json", kOneConsumer);
  auto garbled = runTessik(
      {}, {{"GRANTS", grants.path().string()}, {"VESK_PROVISION_POSTGRES", "host=127.0.0.1 password='hunter2"}});
  EXPECT_EQ(garbled.status, 1);
  EXPECT_EQ(garbled.err,
            "vesk-provision-postgres: cannot connect to PostgreSQL: the connection string is not in libpq's syntax\n");

  auto refused = runTessik(
      {}, {{"GRANTS", grants.path().string()}, {"VESK_PROVISION_POSTGRES", "host=127.0.0.1 port=1 password=hunter2"}});
  EXPECT_EQ(refused.status, 1);
  // rfind from position 0 only tests the start of the text; what follows is the reason for the
  // failed connection, which can differ between systems.
  EXPECT_EQ(refused.err.rfind("vesk-provision-postgres: cannot connect to PostgreSQL: ", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << "a connection string is never shown";
}

TEST(Program, RefusesArgumentsItDoesNotKnow) {
  TempDir grants;
  auto done = runTessik({"--once"}, {{"GRANTS", grants.path().string()}});
  // Status 2 keeps a usage mistake apart from a failed run, which gives 1.
  EXPECT_EQ(done.status, 2);
  EXPECT_EQ(done.out, "");
  EXPECT_NE(done.err.find("usage: tessik [--watch]"), std::string::npos) << done.err;
}

TEST(Program, ASignalEndsARunInProgressAsAFailure) {
  SilentServer server;
  TempDir grants;
  grants.write("vesk.json", kOneConsumer);
  for (int signal : {SIGINT, SIGTERM}) {
    Child child({}, {{"GRANTS", grants.path().string()}, {"VESK_PROVISION_POSTGRES", server.connection()}});
    // Gives the child time to start and get stuck in the connection attempt, so that the signal
    // lands in the middle of a run.
    std::this_thread::sleep_for(300ms);
    child.signal(signal);
    auto done = child.wait(3s);
    EXPECT_EQ(done.status, 1) << strsignal(signal);
    EXPECT_EQ(done.err, "vesk-provision-postgres: cannot connect to PostgreSQL: interrupted\n") << strsignal(signal);
  }
}

TEST(Program, ASignalEndsTheWatchWithStatusZero) {
  TempDir grants;
  Child idle({"--watch"}, {{"GRANTS", grants.path().string()}});
  // Waiting for this line means the first run has already reported, so the signal meets an idle
  // watch rather than a run.
  ASSERT_TRUE(idle.waitForOutput("nothing has been granted to this machine\n", 5s));
  idle.signal(SIGTERM);
  auto waited = idle.wait(3s);
  EXPECT_EQ(waited.status, 0);
  EXPECT_EQ(waited.out, "nothing has been granted to this machine\n");
  EXPECT_EQ(waited.err, "");

  // A signal during a run ends the run, and then the watch.
  SilentServer server;
  grants.write("vesk.json", kOneConsumer);
  Child busy({"--watch"}, {{"GRANTS", grants.path().string()}, {"VESK_PROVISION_POSTGRES", server.connection()}});
  std::this_thread::sleep_for(300ms);
  busy.signal(SIGINT);
  auto ran = busy.wait(3s);
  // The same interrupted connection gives status 1 without --watch. Here the watch decides the
  // status, and the message has no program prefix.
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "cannot connect to PostgreSQL: interrupted\n");
}

}  // namespace
}  // namespace tessik
