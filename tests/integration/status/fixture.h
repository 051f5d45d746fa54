// A small vesk in a real inventory for status and the board: nodes heard from or not, reports
// refused and failed, modules behind their source, a node that cannot be worked out, an adopted
// node, and nodes sent something or nothing.
#pragma once

#include <filesystem>
#include <fstream>

#include "controller/commands.h"
#include "integration/controller/commands.h"
#include "inventory/nodes.h"
#include "inventory/reports.h"
#include "secrets/sealing.h"

namespace vesk::controller {

class StatusTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    dir = ::testing::TempDir() + "status-" + inv->name();
    std::filesystem::create_directories(dir);
    inventory::Inventory seeding(inv->open());
    std::ostringstream quiet;
    testsupport::must(registerProvided(Context::background(), seeding, quiet));
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
  }
  void node(const std::string& name, bool sealing, const std::string& seenAgo = "") {
    ok({"node", "add", name});
    if (sealing) {
      auto keys = testsupport::must(secrets::Keypair());
      inv->exec("update node set sealing_key = $1 where name = $2", {keys.Public, name});
    }
    if (!seenAgo.empty()) {
      inv->exec("update node set last_seen = now() - $1::interval where name = $2", {seenAgo, name});
    }
  }
  std::string idOf(const std::string& name) {
    return inv->exec("select id::text from node where name = $1", {name}).text(0, 0);
  }
  void says(const std::string& name, inventory::Doing d) {
    inventory::Inventory i(inv->open());
    testsupport::must(inventory::RecordDoing(Context::background(), i, idOf(name), d));
  }
  void sent(const std::string& name, const std::string& digest) {
    inventory::Inventory i(inv->open());
    testsupport::must(inventory::RecordSent(Context::background(), i, idOf(name), digest));
  }

  // web-1 runs lib (behind its source), seen 59 minutes ago, failing the same way three times,
  // sent an older declaration. db-1 runs nothing, never seen, refused twice, never sent
  // anything. c-3 cannot be worked out (no sealing key for the credential app needs). edge is
  // adopted. tool is behind its source and assigned to nothing.
  void fill() {
    ok({"module", "add", file("lib.json", R"({"module":"lib","version":"1","provides":["lib-socket"],
        "serves":{"lib-socket":{"path":"/run/lib.sock"}},
        "resources":[{"id":"lib-conf","type":"file","path":"/etc/lib.conf","content":"lib\n"}]})"),
        "--source", "https://forge.example/lib", "--ref", "main", "--commit", "1111111111aaaa"});
    ok({"module", "moved", "lib", "2222222222bbbb"});
    ok({"module", "add", file("tool.json", R"({"module":"tool","version":"1",
        "resources":[{"id":"tool-conf","type":"file","path":"/etc/tool.conf","content":"t\n"}]})"),
        "--source", "https://forge.example/tool", "--ref", "main", "--commit", "3333333333cccc"});
    ok({"module", "moved", "tool", "4444444444dddd"});
    ok({"module", "add", file("app.json", R"({"module":"app","version":"1","requires":["lib-socket"],
        "resources":[{"id":"app-conf","type":"file","path":"/etc/app.conf","content":"hello\n"}]})")});
    node("web-1", true, "59 minutes");
    node("db-1", true);
    node("c-3", false, "10 seconds");
    ok({"node", "add", "edge", "--adopted"});
    inv->exec("update node set last_seen = now() where name = 'edge'");
    ok({"assign", "web-1", "lib"});
    ok({"assign", "c-3", "lib"});
    (void)run({"assign", "c-3", "app"});

    inventory::Doing failed;
    failed.Outcome = "failed";
    failed.Failed = {{"lib-conf", "permission denied\nwhile writing"}};
    failed.Applied = 2;
    failed.Declared = "old";
    for (int i = 0; i < 3; ++i) says("web-1", failed);
    inventory::Doing refused;
    refused.Outcome = "refused";
    refused.Refused = "not signed by a key I trust";
    for (int i = 0; i < 2; ++i) says("db-1", refused);
    sent("web-1", "old");
  }

  std::string dir;
};

}  // namespace vesk::controller
