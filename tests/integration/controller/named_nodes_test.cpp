// Every command that takes a node's name refuses a name that is no node, the same way and before
// it does anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "controller/commands.h"
#include "integration/controller/commands.h"

namespace vesk::controller {
namespace {

class NamedNodes : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    dir = ::testing::TempDir() + "named-" + inv->name();
    std::filesystem::create_directories(dir);
    // Nothing may reach a bus: there is none to reach.
    for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset("VESK_BROKER_AMQP" + suffix);
    env.set("VESK_BROKER_AMQP", "amqp://guest:guest@127.0.0.1:9");
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  std::string dir;
};

TEST_F(NamedNodes, ANameThatIsNoNodeIsThatErrorEverywhere) {
  ok({"module", "add", file("lib.json", R"({"module":"lib","version":"1","provides":["lib-socket"],
      "serves":{"lib-socket":{"path":"/run/lib.sock"}},"resources":[]})")});
  ok({"module", "add", file("bus.json", R"({"module":"bus","version":"1","emits":["bus.said"],
      "own-secrets":{"broker":"/run/bus/broker","session":"/run/bus/session"},"resources":[]})")});
  ok({"node", "add", "web1"});
  ok({"assign", "web1", "lib"});
  const std::string settings = file("s.json", R"({"a":1})"), value = file("v.txt", "v\n"),
                    declaration = file("d.json", R"({"declaration":1,"resources":[]})");
  const std::vector<std::vector<std::string>> commands = {
      {"node", "show", "ghost"},
      {"node", "public-domain", "ghost", "ghost.example"},
      {"token", "issue", "--node", "ghost"},
      {"declare", "ghost", declaration},
      {"push", "ghost"},
      {"push", "ghost", "--wait", "1s"},
      {"plan", "ghost"},
      {"overlay", "place", "ghost", "--nothing"},
      {"module", "issue", "bus", "--node", "ghost"},
      {"seat", "vesk-broker", "--to", "ghost/lib"},
      {"assign", "ghost", "lib"},
      {"unassign", "ghost", "lib"},
      {"take", "ghost", "lib"},
      {"converge", "ghost"},
      {"adopt", "ghost"},
      {"settings", "set", "lib", settings, "--node", "ghost"},
      {"settings", "clear", "lib", "--node", "ghost"},
      {"secret", "accept", "ghost", "bus", "session", "--from", value},
      {"secret", "recover", "ghost", "bus", "session", "--key", value},
      {"rotate", "lib-socket", "--consumer", "ghost"},
      {"pin", "ghost", "lib-socket", "web1"},
      {"pin", "web1", "lib-socket", "ghost"},
      {"unpin", "ghost", "lib-socket"},
  };
  for (const auto& args : commands) {
    Ran r = run(args);
    EXPECT_EQ(r.error(), "no node of that name: ghost") << joinWords(args, " ") << "\n" << r.out;
  }
  // Nothing was recorded for it or sent anywhere.
  EXPECT_EQ(inv->exec("select count(*) from node").text(0, 0), "1");
  EXPECT_EQ(inv->exec("select count(*) from node where sent is not null").text(0, 0), "0");
}

}  // namespace
}  // namespace vesk::controller
