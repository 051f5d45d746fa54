// The front door: one command per invocation, dispatched by its first word.
#pragma once

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk::controller {

// What a command handler is given: the process context, the word that chose it, the arguments
// after that word, and where results (out) and warnings and flag listings (err) go.
struct Call {
  Context ctx;
  std::string word;
  std::vector<std::string> args;
  std::ostream& out;
  std::ostream& err;
};

using Handler = std::function<Status(Call&)>;

struct Command {
  std::string word;
  Handler handler;
};

// Every command word, in the order of the command table.
const std::vector<Command>& commands();

// The text `version` prints.
std::string versionText();

// The usage text, as printed on standard error.
std::string usage();
// The lines of the usage text for one command word (every sub-word of a group), under
// "Usage of <word>:"; that line alone when the usage lists none.
std::string usageOf(const std::string& word);

// Where a command's notices go — what it says along the way that is not its result: its
// standard output, unless that is one document (--json), when they go to its standard error.
// Dispatch sends them to the command's output; a command writing a document sends them to err.
Context withNotices(const Context& ctx, std::ostream& to);
// The notice stream ctx carries; standard output when it carries none.
std::ostream& noticesOf(const Context& ctx);
// Where a command's warnings go (such as waiting for a store): its standard error, as dispatch
// sets it; standard error when ctx carries none.
Context withWarnings(const Context& ctx, std::ostream& to);
std::ostream& warningsOf(const Context& ctx);

// Runs one invocation (args excludes the program name) under ctx and returns its status.
Status dispatch(const Context& ctx, std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The whole program: dispatch under a process context that SIGINT and SIGTERM cancel, the error
// line on failure, and the exit status.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Runs body as the last line of defence: an exception that escapes it is reported like an
// error, "vesk-controller: " and its text, and the exit status is 1; otherwise as run does.
int guarded(const std::function<Status()>& body, std::ostream& out, std::ostream& err);

// "%q is not built yet": the honest answer of a command word whose behaviour has not landed.
Status notBuilt(Call& call);

}  // namespace vesk::controller
