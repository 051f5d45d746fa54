// Commands driven the way an operator drives them, in process, against fresh stores.
#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "controller/cli.h"
#include "db/testdb.h"

namespace vesk::controller {

struct Ran {
  Status status;
  std::string out, err;
  // The error's text, or empty on success.
  std::string error() const { return status ? "" : status.error().text(); }
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VESK_NEEDS_POSTGRES();
    inv = testsupport::TestDatabase::migrated("inventory");
    id = testsupport::TestDatabase::migrated("identity");
    lic = testsupport::TestDatabase::migrated("licences");
    ASSERT_TRUE(inv && id && lic);
    testsupport::pointStores(env, inv.get(), id.get(), lic.get());
    for (std::string v : {"VESK_BROKER_ADDRESS", "VESK_BROKER_CERTIFICATE", "VESK_BROKER_MANAGEMENT"}) {
      for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset(v + suffix);
    }
  }

  Ran run(std::vector<std::string> args) {
    std::ostringstream out, err;
    Status s = dispatch(Context::background(), args, out, err);
    return Ran{s, out.str(), err.str()};
  }
  // Runs a command that must succeed and returns what it printed.
  std::string ok(std::vector<std::string> args) {
    Ran r = run(args);
    EXPECT_TRUE(r.status) << args[0] << ": " << r.error();
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  testsupport::EnvGuard env;
  std::unique_ptr<testsupport::TestDatabase> inv, id, lic;
};

}  // namespace vesk::controller
