// Commands run against the real broker, each test on a virtual host of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "db/testdb.h"
#include "integration/controller/commands.h"

namespace vesk::controller {

class BusCommandTest : public CommandTest {
 protected:
  // The stores, then a virtual host named after prefix and the test's database, which the
  // commands' bus settings then name alone. Skips without a test broker (fails where the
  // services are required): the caller returns when IsSkipped() or HasFatalFailure().
  void SetUpBus(const std::string& prefix) {
    CommandTest::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("VESK_TEST_AMQP") || !std::getenv("VESK_TEST_RABBITMQ_MANAGEMENT")) {
      if (testsupport::servicesRequired()) GTEST_FAIL() << "VESK_TEST_AMQP is not set";
      GTEST_SKIP() << "VESK_TEST_AMQP is not set (run under scripts/test)";
    }
    vhost = testsupport::must(testsupport::TestVhost::Make(prefix + "-" + inv->name()));
    for (std::string v : {"VESK_BROKER_AMQP", "VESK_BUS_NATS"})
      for (std::string suffix : {"", "_FILE", "_PORT"}) env.unset(v + suffix);
    env.set("VESK_BROKER_AMQP", vhost->URL());
  }

  std::unique_ptr<testsupport::TestVhost> vhost;
};

}  // namespace vesk::controller
