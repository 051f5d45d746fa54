// push [<node>] [--behind] [--wait d]: tell machines what they should be; declare <node> <file>:
// send a node a signed declaration read from a file.
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/progress.h"
#include "base/text.h"
#include "controller/commands.h"
#include "controller/holds.h"
#include "controller/network.h"
#include "controller/planned.h"
#include "controller/sending.h"
#include "envfile/envfile.h"
#include "inventory/reports.h"
#include "link/bus.h"
#include "link/messages.h"

namespace vesk::controller {

namespace {

// Signs with the identity store's active key.
link::Signer signerOf(Stores& stores) {
  // The returned signer keeps a reference to the stores, so it must not outlive them. The key is
  // looked up when something is signed, not when the signer is made.
  return [&stores](const Context& ctx, std::string_view bytes) -> Result<std::string> {
    VESK_ASSIGN_OR_RETURN(identity::Identity * id, stores.Identity(ctx));
    return id->Sign(ctx, bytes);
  };
}

// How many declarations are published before their confirms are awaited.
constexpr size_t kPipeline = 256;

// A refusal is itself two or more lines, "node:" and then the reason, so a blank line is what
// separates one from the next.
std::string joinedRefusals(const std::vector<std::string>& refusals) { return joinWords(refusals, "\n\n"); }

// The compose step of push: plan, say what the node cannot host, compose while choosing.
ComposeStep composeStep(planning::Planner& planner, const planning::Generators& generators, std::ostream& out) {
  // The step holds its planner, generators and stream by reference, so all three must outlive it.
  // `push` makes one step and reuses it for the cascade rounds.
  return [&planner, &generators, &out](const Context& ctx, const std::string& node) -> Result<planning::Declaration> {
    VESK_ASSIGN_OR_RETURN(planning::Plan plan, planner.planFor(ctx, node));
    // Reporting does not stop the node: what cannot be hosted is printed, and the rest of the plan
    // is still composed and returned.
    reportUnhostable(out, node, plan.Resolution);
    // The vesk's names are written into the document as it is sent, not held in every container.
    return planner.declarationWith(ctx, node, plan.Settings, generators, true, plan.Resolution,
                                   catalogue::NamesIn::Marked);
  };
}

// The sending side knows nodes by name, while the record of what was sent is written by ID; this
// map joins the two.
std::map<std::string, std::string> idsOf(const std::vector<inventory::Node>& nodes) {
  std::map<std::string, std::string> ids;
  for (const auto& n : nodes) ids[n.Name] = n.ID;
  return ids;
}

}  // namespace

// One node failing to compose does not stop the others. Its error goes into the second list and
// the caller decides what that means: `sendTo` then sends nothing, while `push` sends the rest and
// fails at the end. The ready list keeps the order of the names, minus the refused ones.
std::pair<std::vector<ReadyNode>, std::vector<std::string>> composeEach(const Context& ctx,
                                                                        const std::vector<std::string>& names,
                                                                        const ComposeStep& compose, std::ostream& out) {
  std::vector<ReadyNode> ready;
  std::vector<std::string> refusals;
  std::size_t done = 0;
  for (const std::string& name : names) {
    // The count passed is of nodes finished so far: three names report 0, 1 and 2 of 3, and the
    // call after the loop reports 3 of 3.
    progressed(ctx, "composing", done++, names.size());
    auto d = compose(ctx, name);
    if (!d) {
      refusals.push_back(fmt::format("{}:\n{}", name, d.error().text()));
      continue;
    }
    // An empty declaration is a valid result, not a refusal, so the node still goes on the ready
    // list.
    if (d->Resources.empty()) out << fmt::format("{} owns nothing now — sent so it drops what it last held\n", name);
    ready.push_back(ReadyNode{name, std::move(*d)});
  }
  progressed(ctx, "", names.size(), names.size());
  return {std::move(ready), std::move(refusals)};
}

void reportUnhostable(std::ostream& out, const std::string& node, const catalogue::Resolution& resolution) {
  for (const auto& u : resolution.Unhostable) {
    // One line is written for each missing capability, so a module that lacks two of them is
    // reported twice for the same node.
    for (const auto& capability : u.Missing) {
      out << fmt::format("{} not applied — {}\n", node,
                         fmt::format("{} needs the capability {} and {} does not have it — this is the wrong "
                                     "machine, not a missing module",
                                     u.Module, quote(capability), node));
    }
  }
}

// No refusals is success, so `push` can end with this call unconditionally. Otherwise the command
// fails even though nodes were sent: two refusals with five sent reads "2 node(s) could not be
// resolved and were not sent. 5 other node(s) were".
Status couldNotBeResolved(const std::vector<std::string>& refusals, size_t sent) {
  if (refusals.empty()) return {};
  return fail(fmt::format("{} node(s) could not be resolved and were not sent. {} other node(s) were:\n\n{}",
                          refusals.size(), sent, joinedRefusals(refusals)));
}

// A node that cannot be planned or composed is left out of the result without an error, so a
// missing key means "no prediction", not "nothing to send". An exception in a worker and a
// cancelled context do fail the whole call.
Result<std::map<std::string, Prediction>> wouldSend(const Context& ctx, planning::Planner& planner,
                                                    const std::vector<inventory::Node>& nodes,
                                                    const planning::Generators& generators) {
  // The planner gathers each node's composition on this thread; composing and hashing it, most
  // of the work on a large vesk, is done beside it by as many workers as the machine has cores.
  // The workers live for the whole command, so what composition keeps between nodes stays warm.
  struct Gathered {
    std::string node;
    planning::Composition composition;
  };
  // The mutex guards the queue, the end flag, the first exception and the result map. The one
  // condition variable serves both directions: work arriving for the workers, and room in the
  // queue for the gathering thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Gathered> waiting;
  bool gathered = false;
  std::exception_ptr thrown;
  std::map<std::string, Prediction> out;
  // `hardware_concurrency` may return 0 when the count is unknown; without the lower bound there
  // would be no worker, and the gathering thread would wait for room that never comes.
  const std::size_t width = std::max(1U, std::thread::hardware_concurrency());
  {
    // Declared before `gathering` so that it is destroyed after it: the end flag is set first and
    // the threads are joined second. In the other order the join would wait for workers still
    // asleep on the queue.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < width; ++i) {
      workers.emplace_back([&] {
        while (true) {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return gathered || !waiting.empty(); });
          // An empty queue past the wait means that gathering has ended. A worker that wakes to
          // the end flag with items still queued takes those first, so nothing gathered is
          // dropped.
          if (waiting.empty()) return;
          Gathered g = std::move(waiting.front());
          waiting.pop_front();
          // Notifies all, because workers and the gathering thread sleep on the same variable; a
          // single notification could wake a worker when it is the gathering thread that needs to
          // hear of the free place.
          changed.notify_all();
          // Composing and hashing run without the lock, otherwise the workers would take turns; it
          // is taken again just to store the result.
          lock.unlock();
          try {
            // Uses the same `NamesIn` value as `composeStep`, because the digest made here is
            // compared with those of documents that were really sent.
            auto d = planning::DeclarationOf(g.composition, catalogue::NamesIn::Marked);
            if (!d) continue;
            Prediction p{planning::DeclarationDigest(*d), std::move(g.composition.Missing)};
            lock.lock();
            out[g.node] = std::move(p);
          } catch (...) {
            // Handed on to the command's thread, as if it had composed the node itself.
            if (!lock) lock.lock();
            // Keeps the first exception and lets the worker loop on. The queue therefore goes on
            // draining and the gathering thread cannot be left waiting for room. The lock may or
            // may not be held on arrival, depending on which statement threw.
            if (!thrown) thrown = std::current_exception();
          }
        }
      });
    }
    // However this thread leaves, the workers are told that nothing more is coming, then joined.
    struct Gathering {
      std::mutex& mutex;
      std::condition_variable& changed;
      bool& gathered;
      ~Gathering() {
        {
          // The flag is changed under the mutex so that the change cannot fall between a worker's
          // check of the condition and its going to sleep, where the notification would be missed.
          std::lock_guard lock(mutex);
          gathered = true;
        }
        changed.notify_all();
      }
    } gathering{mutex, changed, gathered};
    std::size_t done = 0;
    for (const auto& n : nodes) {
      progressed(ctx, "working out what each machine would be sent", done++, nodes.size());
      // Cancellation just stops the gathering here; it becomes an error further down, once the
      // workers have been joined.
      if (ctx.done()) break;
      // Not choosing, so the plan stays as remembered while it is composed.
      auto plan = planner.planned(ctx, n.Name);
      if (!plan) continue;
      auto composition = planner.compositionFor(ctx, n.Name, (*plan)->Settings, generators, false, (*plan)->Resolution);
      if (!composition) continue;
      std::unique_lock lock(mutex);
      // Bounds the memory held by compositions that no worker has taken yet. With 8 workers the
      // queue stops at 16, and this thread waits with the next one in hand.
      changed.wait(lock, [&] { return waiting.size() < 2 * width; });
      waiting.push_back(Gathered{n.Name, std::move(*composition)});
      changed.notify_all();
    }
  }  // the workers finish what is waiting and are joined here
  // Read without the lock, which is sound because the workers were joined at the end of the block
  // above. A worker's exception takes precedence over a cancelled context.
  if (thrown) std::rethrow_exception(thrown);
  if (ctx.done()) return fail(ctx.err());
  progressed(ctx, "", nodes.size(), nodes.size());
  return out;
}

// Compares predictions with what is on record for each node. A node that `wouldSend` left out has
// no digest here to compare.
Result<std::vector<inventory::Machine>> waitingAmong(const Context& ctx, inventory::Inventory& inv,
                                                     const std::map<std::string, Prediction>& would) {
  std::map<std::string, std::string> digests;
  for (const auto& [node, p] : would) {
    // No digest recorded as sent is ever this one, nor empty.
    digests[node] = p.Missing.empty() ? p.Digest : "missing " + p.Digest;
  }
  return inventory::Waiting(ctx, inv, digests);
}

// `since` is compared with the time stored on the report, so it must come from the store's clock
// and be taken before the send. An empty digest means that the node was sent nothing, and returns
// success at once.
Status waitForApplied(const Context& ctx, inventory::Inventory& inv, const std::string& node, const std::string& digest,
                      TimePoint since, Duration wait, std::ostream& out, Duration poll, const Pause& pause) {
  if (digest.empty()) return {};
  auto deadline = Context::Clock::now() + wait;
  while (true) {
    VESK_ASSIGN_OR_RETURN(auto doing, inventory::DoingOf(ctx, inv, node));
    // A report recorded before this send is about an earlier one, even when the digest is the same.
    if (doing && doing->Declared == digest && doing->At > since) {
      // An outcome other than these three is not final, so the loop goes on polling until the
      // deadline.
      if (doing->Outcome == "applied") {
        out << fmt::format("{} applied it\n", node);
        return {};
      }
      if (doing->Outcome == "failed")
        return fail(fmt::format("{} applied what it was sent but {} resource(s) failed", node, doing->Failed.size()));
      if (doing->Outcome == "refused")
        return fail(fmt::format("{} refused what it was sent: {}", node, doing->Refused));
    }
    // Checked after reading the report, so one that arrived during the last pause still counts,
    // and even a zero wait looks once. The pause is not shortened to fit: a wait of 10s polled
    // every 3s looks at about 0, 3, 6, 9 and 12s, and gives up at 12.
    if (Context::Clock::now() > deadline) {
      return fail(fmt::format(
          "{} did not report applying what it was sent within {} (it may still be converging; check `status`)", node,
          formatDuration(wait)));
    }
    // `pause` is an optional replacement for the plain sleep. When it returns false, either the
    // context ended or the pause itself failed, and `ctx.done()` tells the two apart.
    if (!pause) {
      if (!ctx.sleepFor(poll)) return fail(ctx.err());
    } else if (!pause(ctx, poll)) {
      if (ctx.done()) return fail(ctx.err());
      return fail(errorf("the bus failed while waiting for {} to report", node));
    }
  }
}

Result<planning::Generators> networkGenerators(const Context& ctx, Stores& stores) {
  // Who is on the private network is known only by planning every node, once per command.
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(ctx, stores));
  return generators(ctx, stores.Inventory(), *planner);
}

// A failure from here does not mean that nothing was sent: earlier batches, and earlier nodes of
// the same batch, may already be published and recorded. A node without a queue is not a failure;
// it is listed in the outcome for the caller to judge.
Result<SendOutcome> sendReady(const Context& ctx, Stores& stores, link::Amqp& bus, const std::vector<ReadyNode>& ready,
                              const std::map<std::string, std::string>& ids, std::ostream& out,
                              const std::string& indent) {
  SendOutcome outcome;
  // 600 ready nodes go out as batches of 256, 256 and 88.
  for (size_t start = 0; start < ready.size(); start += kPipeline) {
    size_t end = std::min(ready.size(), start + kPipeline);
    // Check the batch; an error stops it there, after the nodes before it are sent.
    std::vector<std::string> documents;
    std::optional<Error> stop;
    for (size_t i = start; i < end; ++i) {
      const ReadyNode& r = ready[i];
      std::string document = planning::DeclarationBody(r.Sendable);
      Status named = link::CheckQueueName(r.Node);
      if (!named) {
        // Breaks instead of skipping the node, which keeps `documents[k]` matched to `ready[start
        // + k]` in all that follows. The error is returned after the documents before it have been
        // sent.
        stop = named.error();
        break;
      }
      if (!link::IsJSON(document)) {
        stop = errorf("refusing to send {} something that is not a declaration", r.Node);
        break;
      }
      documents.push_back(std::move(document));
    }
    // Sign them with one reading of the key, exactly as they are.
    VESK_ASSIGN_OR_RETURN(identity::Identity * id, stores.Identity(ctx));
    auto signatures = id->SignEach(ctx, documents);
    if (!signatures) return fail(wrap(signatures.error(), "cannot sign a declaration for {}", ready[start].Node));
    std::vector<link::Outgoing> batch;
    std::vector<std::string> digests;
    for (size_t k = 0; k < documents.size(); ++k) {
      // The digest is of the bare document, not of the signed envelope, and has to be taken before
      // the next line moves the document away. It is what gets recorded as sent and what
      // `waitForApplied` looks for in the node's report.
      digests.push_back(link::DigestOf(documents[k]));
      std::string body = link::Write(link::Signed{std::move(documents[k]), std::move((*signatures)[k])});
      batch.push_back(link::DeclarationMessage(ready[start + k].Node, std::move(body)));
    }
    // The batch is empty when its first node failed the checks; then there is nothing to publish
    // and the stop error below is returned.
    if (!batch.empty()) {
      auto fates = bus.PublishConfirmed(ctx, batch, Context::Clock::now() + link::kPublishWait);
      if (!fates) {
        return fail(wrap(fates.error(), "cannot publish the declaration for {}", ready[start].Node));
      }
      // Record what the broker took, in order, up to a declaration it refused.
      std::vector<std::pair<std::string, std::string>> record;
      std::vector<size_t> told;
      std::optional<Error> halt;
      // `continue` inside the switch goes on with this loop, whose condition then sees `halt` and
      // ends it.
      for (size_t k = 0; k < batch.size() && !halt; ++k) {
        const ReadyNode& r = ready[start + k];
        switch ((*fates)[k]) {
          case link::Fate::Returned:
            // The two lists must grow together: `push` reads `Returned[i]` as the message for
            // `NoQueue[i]`.
            outcome.Returned.push_back(fmt::format("{}:\n{}", r.Node, link::NoQueue(r.Node).text()));
            outcome.NoQueue.push_back(r.Node);
            continue;
          case link::Fate::Refused: halt = errorf("the broker refused the declaration for {}", r.Node); continue;
          case link::Fate::Confirmed: break;
        }
        auto id = ids.find(r.Node);
        if (id == ids.end()) {
          halt = wrapAfter(inventory::ErrNoSuchNode, r.Node);
          continue;
        }
        record.emplace_back(id->second, digests[k]);
        told.push_back(k);
      }
      // Recorded before anything is printed or counted, so a node reported as sent is also on
      // record. It also comes before either error is returned, so the nodes accepted ahead of the
      // failure are not forgotten.
      VESK_TRY(inventory::RecordSentAll(ctx, stores.Inventory(), record));
      for (size_t k : told) {
        const ReadyNode& r = ready[start + k];
        out << fmt::format("{}sent {} {} resource(s)\n", indent, r.Node, r.Sendable.Resources.size());
        outcome.Digests[r.Node] = digests[k];
        outcome.Told++;
      }
      if (halt) return fail(*halt);
    }
    if (stop) return fail(*stop);
  }
  return outcome;
}

// Stricter than `push`: if one machine cannot be composed, none is sent to. `rotateCommand` relies
// on this for handing a new credential to both ends.
Status sendTo(const Context& ctx, Stores& stores, const std::vector<std::string>& names, std::ostream& out) {
  // The result is not used; asking now makes an unavailable identity fail before any node is held.
  VESK_TRY(stores.Identity(ctx));
  VESK_ASSIGN_OR_RETURN(planning::Generators generators, networkGenerators(ctx, stores));
  VESK_ASSIGN_OR_RETURN(Holding holding, holdNodes(ctx, stores, names));
  struct Releasing {
    inventory::Release& r;
    ~Releasing() { r(); }
  } releasing{holding.release};
  VESK_ASSIGN_OR_RETURN(auto planner, plannerFor(holding.ctx, stores));
  auto [ready, refusals] = composeEach(holding.ctx, names, composeStep(*planner, generators, out), out);
  if (!refusals.empty()) {
    return fail(fmt::format("nothing was sent. {} machine(s) could not be resolved:\n\n{}", refusals.size(),
                            joinedRefusals(refusals)));
  }
  VESK_ASSIGN_OR_RETURN(auto nodes, inventory::Nodes(holding.ctx, stores.Inventory()));
  VESK_ASSIGN_OR_RETURN(auto bus, link::Connect(holding.ctx));
  VESK_ASSIGN_OR_RETURN(SendOutcome sent, sendReady(holding.ctx, stores, *bus, ready, idsOf(nodes), out, "  "));
  for (const auto& r : ready) {
    // A node the broker had no queue for has no digest, and here that is an error. It is found
    // after the sending, so the other machines may already have their declarations.
    if (!sent.Digests.contains(r.Node)) return fail(link::NoQueue(r.Node));
  }
  return {};
}

Status pushCommand(Call& call) {
  FlagSet fs("push", &call.err);
  bool* behind = fs.boolean("behind", false, "only machines whose last declaration was refused or partly failed");
  Duration* wait =
      fs.duration("wait", Duration::zero(),
                  "for a named node, how long to wait for it to report applying what it was sent (0: do not wait)");
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.size() > 1) return fail("push [<node>] [--behind] — one node, or all of them");
  // `push` itself does not refuse the combination, so it has to be caught here.
  if (words.size() == 1 && *behind) {
    return fail(
        "push <node> or push --behind, not both: one names a machine and the other asks which machines need one");
  }
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  PushOptions options;
  if (!words.empty()) options.Node = words[0];
  options.Behind = *behind;
  // `push` reads the wait just when a node is named; with no name it has no effect.
  options.Wait = *wait;
  return push(call.ctx, *stores, options, call.out, call.err);
}

Status push(const Context& ctx, Stores& stores, const PushOptions& options, std::ostream& out, std::ostream& err,
            const PlannerMaker& plannerMaker) {
  const std::optional<std::string>& named = options.Node;
  VESK_TRY(stores.Identity(ctx));
  inventory::Inventory& inv = stores.Inventory();
  VESK_ASSIGN_OR_RETURN(std::vector<inventory::Node> nodes, inventory::Nodes(ctx, inv));
  const auto ids = idsOf(nodes);
  // A name that is no node is a mistake, not a push of nothing.
  if (named && !ids.contains(*named)) return fail(wrapAfter(inventory::ErrNoSuchNode, *named));

  // The machines that need a declaration, with what they last said.
  std::map<std::string, inventory::Doing> needing;
  if (options.Behind) {
    VESK_ASSIGN_OR_RETURN(auto wrong, inventory::NotDoingWhatTheyWereTold(ctx, inv));
    for (auto& d : wrong) needing.emplace(d.Node, d);
    VESK_ASSIGN_OR_RETURN(auto predicting, plannerMaker(ctx, stores));
    VESK_ASSIGN_OR_RETURN(planning::Generators network, generators(ctx, inv, *predicting));
    VESK_ASSIGN_OR_RETURN(auto would, wouldSend(ctx, *predicting, nodes, network));
    VESK_ASSIGN_OR_RETURN(auto waiting, waitingAmong(ctx, inv, would));
    for (const auto& m : waiting) {
      inventory::Doing d;
      d.Node = m.Node;
      d.Outcome = "waiting";
      // `emplace` keeps an entry that is already there, so a machine that both reported trouble
      // and is waiting keeps its reported outcome and time.
      needing.emplace(m.Node, d);
    }
    if (needing.empty()) {
      out << "every machine is doing what it was told\n";
      return {};
    }
  }

  VESK_ASSIGN_OR_RETURN(planning::Generators generators, networkGenerators(ctx, stores));
  // Connecting comes before the holds are taken, so an unreachable broker fails the command
  // without having held a node.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<link::Amqp> bus, link::Connect(ctx, &err));

  std::vector<std::string> kept;
  const auto now = std::chrono::system_clock::now();
  for (const auto& n : nodes) {
    if (named && n.Name != *named) continue;
    if (options.Behind) {
      auto it = needing.find(n.Name);
      if (it == needing.end()) continue;
      const inventory::Doing& d = it->second;
      // "waiting" entries were made up above without a time, so their age would mean nothing; they
      // are left out of this notice.
      if (d.Outcome != "waiting" && now - d.At > std::chrono::hours(6)) {
        out << fmt::format("{} has been {} since {}; pushing again anyway, but the cause is unlikely to be timing\n",
                           n.Name, d.Outcome, formatLocal(d.At, "%Y-%m-%d %H:%M"));
      }
    }
    kept.push_back(n.Name);
  }

  // A node the broker has no queue for has not joined: a push that did not name it says so once
  // and goes on; one that named it fails.
  std::set<std::string> notJoined;
  std::vector<std::string> refusals;
  auto refusedBy = [&](const SendOutcome& sent) {
    for (std::size_t i = 0; i < sent.NoQueue.size(); ++i) {
      const std::string& node = sent.NoQueue[i];
      if (named && node == *named) {
        refusals.push_back(sent.Returned[i]);
      } else if (notJoined.insert(node).second) {
        out << fmt::format("{} has not joined yet; nothing was sent to it\n", node);
      }
    }
  };

  VESK_ASSIGN_OR_RETURN(Holding holding, holdNodes(ctx, stores, kept));
  struct Releasing {
    inventory::Release r;
    ~Releasing() { r(); }
  } releasing{holding.release};
  VESK_ASSIGN_OR_RETURN(auto planner, plannerMaker(holding.ctx, stores));
  // What every node would be sent before this push, to tell which nodes it changes.
  std::map<std::string, Prediction> before;
  if (named) {
    VESK_ASSIGN_OR_RETURN(before, wouldSend(holding.ctx, *planner, nodes, generators));
  }
  const ComposeStep compose = composeStep(*planner, generators, out);
  auto [ready, composeRefusals] = composeEach(holding.ctx, kept, compose, out);
  // Assigning loses nothing, since `refusedBy` has not run yet and the list is still empty.
  refusals = std::move(composeRefusals);
  // Reports recorded from here on are about this send.
  TimePoint since{};
  if (named && options.Wait > Duration::zero()) {
    // The store's clock is asked, not this machine's, because it is compared with the times of
    // reports in the store.
    VESK_ASSIGN_OR_RETURN(since, inventory::StoreNow(holding.ctx, inv));
  }
  VESK_ASSIGN_OR_RETURN(SendOutcome sent, sendReady(holding.ctx, stores, *bus, ready, ids, out));
  refusedBy(sent);
  // Let go before the cascade, whose rounds take holds of their own. The destructor calls it again
  // on leaving, so a release must tolerate a second call.
  releasing.r();
  out << fmt::format("\n{} node(s) told\n", sent.Told);

  if (named) {
    // Only the nodes whose declaration this push changed are sent in its wake; a node behind
    // for reasons of its own is left to `push --behind`.
    std::set<std::string> done{*named};
    for (size_t round = 1;; ++round) {
      VESK_ASSIGN_OR_RETURN(auto would, wouldSend(ctx, *planner, nodes, generators));
      VESK_ASSIGN_OR_RETURN(auto waiting, waitingAmong(ctx, inv, would));
      std::vector<std::string> behindNow;
      for (const auto& m : waiting) {
        if (done.contains(m.Node)) continue;
        auto was = before.find(m.Node);
        // A node that was predicted digest A before and is still predicted A was behind already
        // and is left alone. One that went from A to B, or had no prediction before, was changed
        // by this push and is sent.
        if (was != before.end() && was->second == would.at(m.Node)) continue;
        behindNow.push_back(m.Node);
      }
      // Each round compares with the one before it, not with the state before the whole push.
      before = std::move(would);
      if (behindNow.empty()) break;
      std::sort(behindNow.begin(), behindNow.end());
      // A backstop. A sending round adds at least one new node to `done`, so with three nodes, the
      // named one included, two such rounds are the most to expect.
      if (round > nodes.size()) {
        out << fmt::format(
            "\nstopped cascading after {} rounds with {} still behind — this should not happen; run `push --behind` "
            "to finish\n",
            round - 1, joinWords(behindNow, ", "));
        break;
      }
      out << fmt::format(
          "\nthis push left {} behind — a provision granted from there, or a declaration since changed; sending it "
          "too\n",
          joinWords(behindNow, ", "));
      VESK_ASSIGN_OR_RETURN(Holding more, holdNodes(ctx, stores, behindNow));
      auto [moreReady, moreRefusals] = composeEach(more.ctx, behindNow, compose, out);
      // The result is kept instead of returned on error at once, so that the holds are released
      // first either way.
      auto moreSent = sendReady(more.ctx, stores, *bus, moreReady, ids, out);
      more.release();
      if (!moreSent) return fail(moreSent.error());
      refusals.insert(refusals.end(), moreRefusals.begin(), moreRefusals.end());
      refusedBy(*moreSent);
      // Nodes that were refused or had no queue are added too; otherwise they would come back as
      // behind in the next round.
      done.insert(behindNow.begin(), behindNow.end());
    }
    if (options.Wait > Duration::zero()) {
      // There is no digest when the named node was refused or had no queue; the wait then returns
      // at once and the refusal is reported below. The wait is counted from here, after the
      // cascade, not from the send.
      auto digest = sent.Digests.find(*named);
      VESK_TRY(waitForApplied(ctx, inv, *named, digest == sent.Digests.end() ? "" : digest->second, since, options.Wait,
                              out));
    }
  }
  bus->Close();
  return couldNotBeResolved(refusals, sent.Told);
}

Status declareCommand(Call& call) {
  FlagSet fs("declare", &call.err);
  VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, call.args));
  if (words.size() != 2) return fail("declare <node> <declaration.json>");
  const std::string& node = words[0];
  VESK_ASSIGN_OR_RETURN(std::string bytes, envfile::readFile(words[1]));
  // What the bus would refuse is refused before anything is opened.
  VESK_TRY(link::CheckQueueName(node));
  if (!link::IsJSON(bytes)) return fail(errorf("refusing to send {} something that is not a declaration", node));
  VESK_ASSIGN_OR_RETURN(auto stores, openStores(call.ctx));
  VESK_TRY(stores->Identity(call.ctx));
  // Checked before connecting, so a mistyped node name fails without touching the bus.
  VESK_TRY(inventory::NodeByName(call.ctx, stores->Inventory(), node));
  VESK_ASSIGN_OR_RETURN(auto bus, link::Connect(call.ctx, &call.err));
  VESK_TRY(link::Declare(call.ctx, *bus, signerOf(*stores), node, link::kPublishWait, bytes));
  bus->Close();
  call.out << fmt::format("sent {} a signed declaration ({} bytes)\n", node, bytes.size());
  return {};
}

}  // namespace vesk::controller
