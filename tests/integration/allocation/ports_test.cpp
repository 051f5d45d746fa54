// Machine ports: chosen once per node and module, fixed ports refused when held, and two
// choosers at once never given one machine port.
#include <map>
#include <mutex>
#include <set>

#include "helpers.h"
#include "inventory/assignments.h"
#include "inventory/nodes.h"
#include "inventory/ports.h"

namespace vesk::inventory {
namespace {

class Ports : public Allocation {
 protected:
  void SetUp() override {
    Allocation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    web = must(AddNode(ctx, *inv, "web1")).ID;
    must(AddNode(ctx, *inv, "web2"));
    db->exec(R"(insert into module (name, manifest) values ('app', '{}'), ('db', '{}'), ('proxy', '{}'))");
  }
  std::string web;
};

TEST_F(Ports, UnfixedPortsComeFromTheRangeAndStay) {
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "app", 8080, false)), (AssignedPort{"app", 8080, 20000, false}));
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "app", 8080, false)).Machine, 20000) << "asked again";
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "app", 9090, false)).Machine, 20001);
  must(RecordCarried(ctx, *inv, "web2", {20000}));
  EXPECT_EQ(must(PortFor(ctx, *inv, "web2", "db", 5432, false)).Machine, 20001);
  // The software's own port is never the machine port, even when it is free.
  EXPECT_EQ(must(PortFor(ctx, *inv, "web2", "app", 20002, false)).Machine, 20003);

  EXPECT_EQ(must(PortsFor(ctx, *inv, "web1")),
            (std::vector<AssignedPort>{{"app", 8080, 20000, false}, {"app", 9090, 20001, false}}));
  must(ReleasePorts(ctx, *inv, "web1", "app"));
  EXPECT_TRUE(must(PortsFor(ctx, *inv, "web1")).empty());
}

TEST_F(Ports, AFixedPortHeldElsewhereNamesItsHolder) {
  must(PortFor(ctx, *inv, "web1", "db", 5432, true));
  must(RecordCarried(ctx, *inv, "web1", {443}));
  db->exec(R"(insert into settings (node, module, "values") values ($1, 'proxy', '{"ports": {"80": 8443}}'))", {web});
  struct Case {
    int64_t port;
    std::string holder;
  };
  for (const Case& c : {Case{5432, "db"}, Case{443, "something this machine already runs"}, Case{8443, "proxy"}}) {
    auto r = PortFor(ctx, *inv, "web1", "app", c.port, true);
    ASSERT_FALSE(r) << c.port;
    EXPECT_TRUE(is(r.error(), ErrPortTaken));
    EXPECT_EQ(r.error().text(),
              fmt::format("that port is already held on this machine: app needs {} and {} already has it on web1. A "
                          "port the protocol fixes can have one holder per machine, so one of them has to go "
                          "somewhere else",
                          c.port, c.holder));
  }
  // Unfixed choices step over all three kinds of holder as well.
  must(RecordCarried(ctx, *inv, "web1", {20000}));
  db->exec(R"(update settings set "values" = '{"ports": {"80": 20001}}' where node = $1)", {web});
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "app", 80, false)).Machine, 20002);
  EXPECT_EQ(one("select count(*) from port_assignment where module = 'app'"), "1");
}

TEST_F(Ports, AskingAsFixedMovesAnUnfixedPort) {
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "db", 5432, false)).Machine, 20000);
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "db", 5432, true)), (AssignedPort{"db", 5432, 5432, true}));
  EXPECT_EQ(one("select count(*) from port_assignment"), "1");
  // Asked as unfixed afterwards, the fixed assignment stands.
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "db", 5432, false)).Machine, 5432);

  // A move that is refused keeps the assignment there was.
  EXPECT_EQ(must(PortFor(ctx, *inv, "web1", "app", 6379, false)).Machine, 20000);
  must(RecordCarried(ctx, *inv, "web1", {6379}));
  EXPECT_TRUE(is(PortFor(ctx, *inv, "web1", "app", 6379, true), ErrPortTaken));
  EXPECT_EQ(must(PortsFor(ctx, *inv, "web1")),
            (std::vector<AssignedPort>{{"app", 6379, 20000, false}, {"db", 5432, 5432, true}}));
}

TEST_F(Ports, MissingNodesAndModules) {
  EXPECT_EQ(errText(PortFor(ctx, *inv, "nowhere", "app", 80, false)), "no node of that name: nowhere");
  EXPECT_EQ(errText(PortsFor(ctx, *inv, "nowhere")), "no node of that name: nowhere");
  EXPECT_EQ(errText(ReleasePorts(ctx, *inv, "nowhere", "app")), "no node of that name: nowhere");
  EXPECT_EQ(errText(RecordCarried(ctx, *inv, "nowhere", {1})), "no node of that name: nowhere");
  EXPECT_EQ(errText(PortFor(ctx, *inv, "web1", "ghost", 80, false)), "no module of that name: ghost");
  EXPECT_EQ(one("select count(*) from port_assignment"), "0");
}

TEST_F(Ports, UnassigningGivesThePortsBack) {
  db->exec("insert into assignment (node, module) values ($1, 'app')", {web});
  must(PortFor(ctx, *inv, "web1", "app", 80, false));
  must(PortFor(ctx, *inv, "web1", "db", 5432, false));
  must(Unassign(ctx, *inv, "web1", "app"));
  EXPECT_EQ(must(PortsFor(ctx, *inv, "web1")), (std::vector<AssignedPort>{{"db", 5432, 20001, false}}));
}

// Eight choosers, each with a pool of its own, ask for the same wanted ports in different orders:
// each wanted port ends with one machine port that every chooser was told, and no two share one.
TEST_F(Ports, ConcurrentChoosersAgreeAndNeverShare) {
  constexpr int kChoosers = 8, kWanted = 12;
  std::mutex mu;
  std::map<int64_t, std::set<int64_t>> told;  // wanted → machine ports answered
  std::vector<std::string> errors;
  together(kChoosers, [&](int i) {
    auto mine = another();
    for (int k = 0; k < kWanted; ++k) {
      int64_t wanted = 1000 + (k * 5 + i) % kWanted;
      auto r = PortFor(ctx, *mine, "web1", "app", wanted, false);
      std::lock_guard lock(mu);
      if (r) told[wanted].insert(r->Machine);
      else errors.push_back(r.error().text());
    }
    mine->Close();
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(told.size(), std::size_t{kWanted});
  std::set<int64_t> machines;
  for (const auto& [wanted, ports] : told) {
    EXPECT_EQ(ports.size(), 1u) << "wanted " << wanted << " was given several machine ports";
    machines.insert(*ports.begin());
  }
  EXPECT_EQ(machines.size(), std::size_t{kWanted});
  EXPECT_EQ(one("select count(*) from port_assignment"), std::to_string(kWanted));
  EXPECT_EQ(one("select max(machine) from port_assignment"), std::to_string(20000 + kWanted - 1)) << "no gaps";
}

}  // namespace
}  // namespace vesk::inventory
