#include <unistd.h>

#include <exception>
#include <iostream>
#include <ostream>

#include "base/progress.h"
#include "base/text.h"
#include "controller/cli.h"
#include "controller/commands.h"
#include "controller/held.h"
#include "identity/identity.h"
#include "inventory/inventory.h"
#include "licences/licences.h"

#ifndef VESK_VERSION
#define VESK_VERSION ""
#endif

namespace vesk::controller {

const std::vector<Held>& held() {
  static const std::vector<Held> h = {
      {inventory::kContext, inventory::Migrations},
      {identity::kContext, identity::Migrations},
      {licences::kContext, licences::Migrations},
  };
  return h;
}

std::string versionText() {
  std::string v = VESK_VERSION;
  return v.empty() ? "development build" : v;
}

Status notBuilt(Call& call) { return fail(errorf("{} is not built yet", quote(call.word))); }

namespace {

Status version(Call& call) {
  call.out << versionText() << "\n";
  return {};
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"migrate", migrateCommand},
      {"node", nodeCommand},
      {"token", tokenCommand},
      {"identity", identityCommand},
      {"broker", brokerCommand},
      {"serve", serveCommand},
      {"declare", declareCommand},
      {"overlay", overlayCommand},
      {"module", moduleCommand},
      {"upgrade", upgradeCommand},
      {"rollout", rolloutCommand},
      {"status", statusCommand},
      {"seats", seatsCommand},
      {"seat", seatCommand},
      {"board", boardCommand},
      {"api", apiCommand},
      {"assign", [](Call& c) { return assignCommand(c, true); }},
      {"unassign", [](Call& c) { return assignCommand(c, false); }},
      {"take", takeCommand},
      {"converge", convergeCommand},
      {"adopt", adoptCommand},
      {"settings", settingsCommand},
      {"secret", secretCommand},
      {"operator", operatorCommand},
      {"build", buildCommand},
      {"builds", buildsCommand},
      {"builder", builderCommand},
      {"licence", licenceCommand},
      {"rotate", rotateCommand},
      {"ask", askCommand},
      {"pin", [](Call& c) { return pinCommand(c, true); }},
      {"unpin", [](Call& c) { return pinCommand(c, false); }},
      {"plan", planCommand},
      {"push", pushCommand},
      {"version", version},
  };
  return table;
}

Status dispatch(const Context& ctx, std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << usage();
    return fail("no command given");
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    err << usage();
    return {};
  }
  for (const Command& c : commands()) {
    if (c.word == word) {
      std::vector<std::string> rest(args.begin() + 1, args.end());
      if (&err != &std::cerr || ::isatty(STDERR_FILENO) != 1) {
        Call call{ctx, word, std::move(rest), out, err};
        return c.handler(call);
      }
      // On a terminal, long work shows its progress on one line of standard error, which is
      // taken off again before anything else is written.
      auto line = std::make_shared<ProgressLine>(err);
      ClearingBuffer outBuffer(out.rdbuf(), line), errBuffer(err.rdbuf(), line);
      std::ostream clearedOut(&outBuffer), clearedErr(&errBuffer);
      Call call{withProgress(ctx, line), word, std::move(rest), clearedOut, clearedErr};
      Status s = c.handler(call);
      line->clear();
      clearedOut.flush();
      return s;
    }
  }
  err << usage();
  return fail(errorf("{} is not a command", quote(word)));
}

int guarded(const std::function<Status()>& body, std::ostream& out, std::ostream& err) {
  Status s;
  try {
    s = body();
  } catch (const std::exception& e) {
    s = fail(e.what());
  } catch (...) {
    s = fail("an unexpected failure that carried no text");
  }
  out.flush();
  if (!s) {
    err << "vesk-controller: " << s.error().text() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  Context ctx = Context::background();
  return guarded(
      [&]() -> Status {
        SignalScope signals(ctx);
        return dispatch(ctx, args, out, err);
      },
      out, err);
}

}  // namespace vesk::controller
