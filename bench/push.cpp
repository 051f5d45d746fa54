// push at fleet scale on the real broker (VESK_TEST_AMQP) and PostgreSQL (VESK_TEST_POSTGRES),
// as scripts/services sets them: the synthetic vesk of N nodes, 200 modules and about 40
// modules per node, with a queue declared for every node as its agent would.
//
//   PushEveryNode/N   `push` of every node in one command: plan, compose, sign, publish with
//                     confirms, record
//   ComposeEveryNode/N  the planning and composing part of it alone
//   PublishConfirmed/N  signing and publishing N declarations of the mean size, confirms
//                     pipelined, nothing planned or recorded
//
// The second argument picks the vesk: 0 the synthetic one of the planning benchmarks, 1 a plain
// one (12 modules of 6 files, 3 per node) that composes whatever the catalogue's state.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "catalogue/manifest.h"
#include "controller/commands.h"
#include "controller/planned.h"
#include "controller/sending.h"
#include "controller/stores.h"
#include "db/testdb.h"
#include "fill.h"
#include "identity/identity.h"
#include "link/amqp.h"
#include "link/bus.h"
#include "link/messages.h"
#include "planning/planner.h"
#include "store/pg.h"

namespace vesk::bench {
namespace {

std::string amqpURL() {
  const char* v = std::getenv("VESK_TEST_AMQP");
  return v ? v : "";
}

struct Filled {
  std::unique_ptr<testsupport::TestDatabase> db, id, lic;
  SyntheticVesk vesk;
  size_t bodyBytes = 0;  // the mean size of a node's declaration
};

// A plain vesk: 12 modules of 6 files each, every node running 3 of them, nothing required
// across nodes (what composes whatever the state of the catalogue's generators).
Result<SyntheticVesk> plainVesk(int nodes) {
  SyntheticVesk v;
  v.options.nodes = nodes;
  std::vector<std::string> names;
  for (int m = 0; m < 12; ++m) {
    std::string name = fmt::format("svc-{:02d}", m);
    std::string resources;
    for (int r = 0; r < 6; ++r) {
      resources += fmt::format(R"({}{{"id":"{}-file-{}","type":"file","path":"/etc/{}/{}.conf","content":"{}\n"}})",
                               r ? "," : "", name, r, name, r, std::string(400, 'a' + r));
    }
    std::string text = fmt::format(R"({{"module":"{}","version":"1","resources":[{}]}})", name, resources);
    VESK_ASSIGN_OR_RETURN(catalogue::Manifest parsed, catalogue::ParseManifest(text));
    v.texts[name] = text;
    v.manifests[name] = std::move(parsed);
    names.push_back(name);
  }
  for (int i = 0; i < nodes; ++i) {
    catalogue::Node n;
    n.Name = fmt::format("node-{:04d}", i);
    v.nodes.push_back(n);
    v.assigned[n.Name] = {names[i % 12], names[(i + 5) % 12], names[(i + 7) % 12]};
  }
  return v;
}

// The vesk of N nodes: the synthetic one of the planning benchmarks (plain false), or the
// plain one.
Filled* filled(int nodes, bool plain) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Filled>> all;
  if (auto it = all.find({nodes, plain}); it != all.end()) return it->second.get();
  if (testsupport::serverConninfo().empty() || amqpURL().empty()) return nullptr;
  auto f = std::make_unique<Filled>();
  SyntheticOptions o;
  o.nodes = nodes;
  auto vesk = plain ? plainVesk(nodes) : makeSyntheticVesk(o);
  if (!vesk) {
    std::cerr << vesk.error().text() << "\n";
    return nullptr;
  }
  f->vesk = std::move(*vesk);
  f->db = testsupport::TestDatabase::migrated("inventory");
  f->id = testsupport::TestDatabase::migrated("identity");
  f->lic = testsupport::TestDatabase::migrated("licences");
  if (!f->db || !f->id || !f->lic) return nullptr;
  Context ctx = Context::background();
  inventory::Inventory inv(f->db->open());
  std::ostringstream quiet;
  if (!controller::registerProvided(ctx, inv, quiet) || !fillInventory(ctx, inv, f->vesk)) return nullptr;
  identity::Identity ids(f->id->open("identity"));
  if (!ids.Establish(ctx)) return nullptr;
  // Every node's agent has connected once: its queue exists.
  auto bus = link::Amqp::Dial(ctx, amqpURL());
  if (!bus) return nullptr;
  for (const auto& n : f->vesk.nodes) {
    if (!(*bus)->DeclareQueue(ctx, link::QueueFor(n.Name), true, false, false)) return nullptr;
  }
  return all.emplace(std::pair{nodes, plain}, std::move(f)).first->second.get();
}

// Empties every node's queue, so the broker holds no more than one push's worth.
void purge(const Filled& f) {
  auto bus = link::Amqp::Dial(Context::background(), amqpURL());
  if (!bus) return;
  for (const auto& n : f.vesk.nodes) {
    (void)(*bus)->DeleteQueue(Context::background(), link::QueueFor(n.Name));
    (void)(*bus)->DeclareQueue(Context::background(), link::QueueFor(n.Name), true, false, false);
  }
}

void PushEveryNode(benchmark::State& state) {
  Filled* f = filled(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!f) return state.SkipWithError("no test servers, or the vesk could not be filled");
  testsupport::EnvGuard env;
  testsupport::pointStores(env, f->db.get(), f->id.get(), f->lic.get());
  env.set("VESK_BROKER_AMQP", amqpURL());
  uint64_t statements = 0;
  std::string last;
  for (auto _ : state) {
    std::ostringstream out, err;
    auto before = store::statementsSent();
    controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
    Status s = controller::push(Context::background(), stores, {}, out, err);
    statements = store::statementsSent() - before;
    std::string text = out.str();
    last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    if (!s && s.error().text().find("could not be resolved") == std::string::npos)
      return state.SkipWithError(s.error().text().c_str());
    if (!s) std::cerr << s.error().text().substr(0, 600) << "\n";
    state.PauseTiming();
    purge(*f);
    state.ResumeTiming();
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.SetLabel(last.substr(0, last.size() - 1));
}

void ComposeEveryNode(benchmark::State& state) {
  Filled* f = filled(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!f) return state.SkipWithError("no test servers, or the vesk could not be filled");
  Context ctx = Context::background();
  testsupport::EnvGuard env;
  testsupport::pointStores(env, f->db.get(), f->id.get(), f->lic.get());
  size_t bytes = 0, count = 0;
  bool said = false;  // the first refusal is shown
  for (auto _ : state) {
    controller::Stores stores(std::make_unique<inventory::Inventory>(f->db->open()));
    auto planner = controller::plannerFor(ctx, stores);
    if (!planner) return state.SkipWithError(planner.error().text().c_str());
    bytes = count = 0;
    for (const auto& n : f->vesk.nodes) {
      auto plan = (*planner)->planFor(ctx, n.Name);
      if (!plan) {
        if (!said) std::cerr << n.Name << ": " << plan.error().text() << "\n";
        said = true;
        continue;
      }
      auto d = (*planner)->declarationFor(ctx, n.Name, plan->Settings, plan->Resolution);
      if (!d) {
        if (!said) std::cerr << n.Name << ": " << d.error().text() << "\n";
        said = true;
        continue;
      }
      bytes += planning::DeclarationBody(*d).size();
      ++count;
    }
  }
  f->bodyBytes = count ? bytes / count : 0;
  state.counters["mean_bytes"] = static_cast<double>(f->bodyBytes);
  state.counters["composed"] = static_cast<double>(count);
}

void PublishConfirmed(benchmark::State& state) {
  Filled* f = filled(static_cast<int>(state.range(0)), state.range(1) != 0);
  if (!f) return state.SkipWithError("no test servers, or the vesk could not be filled");
  Context ctx = Context::background();
  identity::Identity ids(f->id->open("identity"));
  std::string document = "{\"declaration\":1,\"resources\":[{\"id\":\"x\",\"content\":\"" +
                         std::string(f->bodyBytes ? f->bodyBytes : 20000, 'x') + "\"}]}";
  auto bus = link::Amqp::Dial(ctx, amqpURL());
  if (!bus) return state.SkipWithError(bus.error().text().c_str());
  for (auto _ : state) {
    std::vector<std::string> documents(f->vesk.nodes.size(), document);
    auto signatures = ids.SignEach(ctx, documents);
    if (!signatures) return state.SkipWithError(signatures.error().text().c_str());
    std::vector<link::Outgoing> batch;
    for (size_t i = 0; i < f->vesk.nodes.size(); ++i) {
      batch.push_back(
          link::DeclarationMessage(f->vesk.nodes[i].Name, link::Write(link::Signed{documents[i], (*signatures)[i]})));
      if (batch.size() == 256 || i + 1 == f->vesk.nodes.size()) {
        auto fates = (*bus)->PublishConfirmed(ctx, batch, Context::Clock::now() + std::chrono::seconds(15));
        if (!fates) return state.SkipWithError(fates.error().text().c_str());
        batch.clear();
      }
    }
    state.PauseTiming();
    purge(*f);
    state.ResumeTiming();
  }
}

// Second argument: 0 the synthetic vesk of the planning benchmarks, 1 the plain one.
BENCHMARK(ComposeEveryNode)->Args({1000, 1})->Args({1000, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(PublishConfirmed)->Args({1000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PushEveryNode)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vesk::bench
