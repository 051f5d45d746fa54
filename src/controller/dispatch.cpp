/*
 * Takes one command line from its words to an exit status. run makes the process context and calls
 * dispatch inside guarded, which turns a failed status or an exception into an error line and a 1.
 * dispatch looks the first word up in the command table and gives its handler a Call; a request
 * for help goes through the same handler, but under conditions that keep it from doing its work.
 * Notice and warning streams travel inside the context, so code that holds only a context can
 * still write to them.
 */
#include <unistd.h>

#include <exception>
#include <iostream>
#include <ostream>
#include <sstream>

#include "base/flags.h"
#include "base/progress.h"
#include "base/text.h"
#include "controller/cli.h"
#include "controller/commands.h"
#include "controller/held.h"
#include "identity/identity.h"
#include "inventory/inventory.h"
#include "licences/licences.h"

namespace vesk::controller {

const std::vector<Held>& held() {
  // A function-local static is built on first use, so callers can keep the reference and no other
  // file's static initialisation has to come first.
  static const std::vector<Held> h = {
      {inventory::kContext, inventory::Migrations},
      {identity::kContext, identity::Migrations},
      {licences::kContext, licences::Migrations},
  };
  return h;
}

namespace {
// Only the addresses of these two serve as context keys. Both hold 0, which does not matter, but
// they must stay separate objects or notices and warnings would share one entry.
const char kNoticesKey = 0, kWarningsKey = 0;

// The cast is unchecked, so whatever is stored under these keys must be a shared pointer to
// exactly this type, as withNotices and withWarnings store it. The context holds just the stream's
// address, so the stream must outlive every use of that context.
std::ostream* streamOf(const Context& ctx, const char* key) {
  auto v = ctx.value(key);
  return v ? *std::static_pointer_cast<std::ostream* const>(v) : nullptr;
}
}  // namespace

Context withNotices(const Context& ctx, std::ostream& to) {
  return ctx.withValue(&kNoticesKey, std::make_shared<std::ostream* const>(&to));
}
std::ostream& noticesOf(const Context& ctx) {
  std::ostream* o = streamOf(ctx, &kNoticesKey);
  return o ? *o : std::cout;
}

Context withWarnings(const Context& ctx, std::ostream& to) {
  return ctx.withValue(&kWarningsKey, std::make_shared<std::ostream* const>(&to));
}
std::ostream& warningsOf(const Context& ctx) {
  std::ostream* o = streamOf(ctx, &kWarningsKey);
  return o ? *o : std::cerr;
}

Status notBuilt(Call& call) { return fail(errorf("{} is not built yet", quote(call.word))); }

namespace {

Status version(Call& call) {
  call.out << versionText() << "\n";
  return {};
}

// Whether -h or --help stands among the words after the command word (before any "--").
bool asksForHelp(const std::vector<std::string>& rest) {
  // The scan stops at "--", so the words "-- -h" are not a request for help, while "-h --" are.
  for (const auto& a : rest) {
    if (a == "--") return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

// Help asked for after a command word runs nothing: the command is only asked what it takes.
// Its words go as far as its flags, with its output discarded, its context cancelled and every
// store refused; what it would parse is listed. A command that stops before any flag set (a
// group word followed by -h, a command without flags) is listed by its lines of the usage.
Status help(const Context& ctx, const Command& c, std::vector<std::string> rest, std::ostream& err) {
  std::ostringstream discarded;
  std::string listing;
  {
    // Must exist before the handler runs, and its listing is copied out before the block ends it.
    // The context is cancelled before the Call is made, so the handler never sees it live.
    HelpOnly asking;
    Context cancelled = ctx.withCancel();
    cancelled.cancel();
    Call call{withWarnings(withNotices(cancelled, discarded), discarded), c.word, std::move(rest), discarded,
              discarded};
    (void)c.handler(call);
    listing = asking.listing();
  }
  err << (listing.empty() ? usageOf(c.word) : listing);
  // A failing status, so guarded ends with 1 here, whereas a leading "help" or "-h" makes dispatch
  // return success.
  return fail(ErrHelp);
}

}  // namespace

const std::vector<Command>& commands() {
  // The paired words share a handler and differ only in the bool their lambda passes: "assign"
  // gives true, "unassign" false.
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
      if (asksForHelp(rest)) return help(ctx, c, rest, err);
      // The progress line needs both the real std::cerr and a terminal behind it. A caller that
      // passes its own stream, or a redirected standard error, gets the streams unwrapped.
      if (&err != &std::cerr || ::isatty(STDERR_FILENO) != 1) {
        Call call{withWarnings(withNotices(ctx, out), err), word, std::move(rest), out, err};
        return c.handler(call);
      }
      // On a terminal, long work shows its progress on one line of standard error, which is
      // taken off again before anything else is written.
      auto line = std::make_shared<ProgressLine>(err);
      // Both buffers share the one progress line, so writing to either stream can take it off
      // first. They are declared before the streams that use them and so are destroyed after them.
      ClearingBuffer outBuffer(out.rdbuf(), line), errBuffer(err.rdbuf(), line);
      std::ostream clearedOut(&outBuffer), clearedErr(&errBuffer);
      // Notices and warnings are bound to the wrapped streams as well; bound to out and err they
      // would bypass the clearing.
      Call call{withWarnings(withNotices(withProgress(ctx, line), clearedOut), clearedErr), word, std::move(rest),
                clearedOut, clearedErr};
      Status s = c.handler(call);
      // The line is cleared even when the handler wrote nothing, so it does not linger in front of
      // guarded's error line.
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
  // Results are flushed before the error line is written, which keeps their order when both
  // streams reach the same terminal.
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
        // Made inside the body, so a throw while setting it up is reported by guarded too, and it
        // is gone again before guarded flushes and prints.
        SignalScope signals(ctx);
        return dispatch(ctx, args, out, err);
      },
      out, err);
}

}  // namespace vesk::controller
