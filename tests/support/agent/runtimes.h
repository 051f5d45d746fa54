// Stand-ins for what speaks on the bus besides node agents: a module runtime that binds a tool's
// queue on "vesk.rpc" and answers, and a build machine that takes requests from "builds" and
// answers on "vesk"/"built". Each runs on a thread of its own with its own connection until it
// is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "link/amqp.h"
#include "link/messages.h"

namespace vesk::testsupport {

class StandInRuntime {
 public:
  // What the runtime sends back for the arguments: the body of the reply.
  using Answering = std::function<std::string(const std::string& arguments)>;
  // Binds a queue for module.tool on "vesk.rpc" and answers each call with answer(arguments);
  // with decoy set it first replies once with another correlation id.
  static Result<std::unique_ptr<StandInRuntime>> Start(const std::string& url, const std::string& module,
                                                       const std::string& tool, Answering answer, bool decoy = false);
  ~StandInRuntime();
  int Calls() const { return calls_; }
  std::string LastArguments() const {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  StandInRuntime() = default;
  std::unique_ptr<link::Amqp> bus_;
  Context ctx_ = Context::background();
  std::thread thread_;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::string last_;
};

class StandInBuilder {
 public:
  // What the machine answers a request with: a result (its id is set from the request), or an
  // empty optional to answer with bytes that are not a result.
  using Building = std::function<std::optional<link::BuildResult>(const link::BuildRequest&)>;
  // Takes requests from "builds"; waits delay before answering each. Its results carry the
  // user_id of the account given (none when empty).
  static Result<std::unique_ptr<StandInBuilder>> Start(const std::string& url, Building build,
                                                       Duration delay = Duration::zero(), std::string account = "");
  ~StandInBuilder();
  int Requests() const { return requests_; }
  link::BuildRequest Last() const;

 private:
  StandInBuilder() = default;
  std::unique_ptr<link::Amqp> bus_;
  Context ctx_ = Context::background();
  std::thread thread_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  link::BuildRequest last_;
};

// A build machine on the new bus: it hears requests on the build seat's accept subject and
// publishes each result on the seat's "built" event subject through JetStream.
class StandInNATSBuilder {
 public:
  static Result<std::unique_ptr<StandInNATSBuilder>> Start(const std::string& url, StandInBuilder::Building build);
  ~StandInNATSBuilder();
  int Requests() const { return requests_; }

 private:
  StandInNATSBuilder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Context ctx_ = Context::background();
  std::thread thread_;
  std::atomic<int> requests_{0};
};

}  // namespace vesk::testsupport
