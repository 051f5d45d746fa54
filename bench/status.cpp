// status and the board at fleet scale, against a real PostgreSQL (VESK_TEST_POSTGRES, as
// scripts/services sets it): the synthetic vesk of N nodes, 200 modules and about 40 modules per
// node, every node planned and composed once beforehand as a first push would.
//
//   StatusCommand/N   `vesk-controller status` as a process, start to exit
//   StatusAnswers/N   the three questions and the report, in process
//   BoardPage/N       the board's "/" fetched over HTTP from a board served in this process
//
// Each reports the SQL statements one answer sends ("statements"), which must not grow with N.
// VESK_BENCH_BINARY names the vesk-controller binary (default: ./vesk-controller).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "controller/commands.h"
#include "controller/planned.h"
#include "controller/status.h"
#include "db/process.h"
#include "db/testdb.h"
#include "fill.h"
#include "store/pg.h"

namespace vesk::bench {
namespace {

void StatusCommand(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  const std::string text = timeCommand(state, *f, {"status"});
  // How many machines could not be worked out (they are answered, but not composed).
  state.counters["unresolved"] = text.find("cannot be worked out") == std::string::npos ? 0 : std::stod(text);
}

// Opens the stores and asks the three questions, as the board does for each request.
Result<controller::Answers> ask(const Context& ctx) {
  VESK_ASSIGN_OR_RETURN(auto stores, controller::openStores(ctx));
  return controller::theThreeQuestions(ctx, *stores);
}

void StatusAnswers(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  testsupport::EnvGuard env;
  f->point(env);
  uint64_t statements = 0;
  size_t unresolved = 0, bytes = 0;
  for (auto _ : state) {
    auto before = store::statementsSent();
    auto answers = ask(Context::background());
    if (!answers) return state.SkipWithError(answers.error().text().c_str());
    bytes = controller::statusText(*answers).size();
    statements = store::statementsSent() - before;
    unresolved = answers->Refused.size();
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["unresolved"] = static_cast<double>(unresolved);
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BoardPage(benchmark::State& state) {
  FilledVesk* f = filledVesk(static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no test server, or the vesk could not be filled");
  testsupport::EnvGuard env;
  f->point(env);
  auto server = controller::listenBoard(
      "127.0.0.1:0", [](const std::string& line) { std::cerr << line << "\n"; }, ask, std::chrono::milliseconds(0));
  if (!server) return state.SkipWithError(server.error().text().c_str());
  Context ctx = Context::background().withCancel();
  auto served = std::async(std::launch::async, [&] { return (*server)->Serve(ctx); });
  const std::string& address = (*server)->address();
  httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  client.set_read_timeout(60, 0);
  uint64_t statements = 0;
  for (auto _ : state) {
    auto before = store::statementsSent();
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get("/");
    auto took = std::chrono::steady_clock::now() - start;
    statements = store::statementsSent() - before;
    state.counters["status"] = r ? r->status : -1;
    state.counters["bytes"] = r ? static_cast<double>(r->body.size()) : 0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["statements"] = static_cast<double>(statements);
  ctx.cancel();
  (void)served.get();
}

BENCHMARK(StatusCommand)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StatusAnswers)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BoardPage)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vesk::bench
