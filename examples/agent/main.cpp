// vesk-example-agent: a machine of the vesk, as an agent's author would first write one.
//
//   vesk-example-agent enrol --state DIR [--token FILE|-] [--wait 2m]
//   vesk-example-agent run --state DIR --root DIR [--beat 60s]
//
// `enrol` joins with the token in FILE (standard input when FILE is "-" or not given); `run`
// takes declarations and applies them under the root directory, which stands for "/", until
// SIGINT or SIGTERM.
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent.h"
#include "base/flags.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: vesk-example-agent enrol --state DIR [--token FILE|-] [--wait 2m]\n"
    "       vesk-example-agent run --state DIR --root DIR [--beat 60s]\n";

vesk::Status command(const vesk::Context& ctx, const std::vector<std::string>& args) {
  using namespace vesk;
  if (args.empty()) return fail("say enrol or run");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "enrol") {
    FlagSet fs("enrol", &std::cerr);
    auto* state = fs.text("state", "", "the state directory, where the machine keeps its keys (made 0700)");
    auto* from = fs.text("token", "-", "the file holding the token, or - for standard input");
    auto* wait = fs.duration("wait", 2min, "how long to go on asking");
    VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, rest));
    if (!words.empty() || state->empty()) return fail("enrol --state DIR [--token FILE|-] [--wait 2m]");
    std::ostringstream text;
    if (*from == "-") {
      text << std::cin.rdbuf();
    } else {
      std::ifstream in(*from);
      if (!in) return fail(errorf("cannot read the token from {}", *from));
      text << in.rdbuf();
    }
    return agent::Enrol(ctx, text.str(), *state, *wait, std::cout);
  }
  if (args[0] == "run") {
    FlagSet fs("run", &std::cerr);
    auto* state = fs.text("state", "", "the state directory enrol wrote");
    auto* root = fs.text("root", "", "the directory that stands for / : everything is written under it");
    auto* beat = fs.duration("beat", 60s, "how often to say the machine is alive (the vesk calls it silent after 3m)");
    VESK_ASSIGN_OR_RETURN(auto words, parseAround(fs, rest));
    if (!words.empty() || state->empty() || root->empty()) return fail("run --state DIR --root DIR [--beat 60s]");
    if (*beat <= Duration::zero() || *beat > 170s) return fail("--beat is more than nothing and under 170s");
    return agent::Run(ctx, *state, *root, *beat, std::cout);
  }
  return fail(errorf("{} is not a command of this agent", vesk::quote(args[0])));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::Context ctx = vesk::Context::background().withCancel();
  vesk::Status s;
  {
    vesk::SignalScope signals(ctx);
    s = command(ctx, args);
  }
  if (!s) {
    if (vesk::is(s.error(), vesk::ErrHelp)) return 2;
    std::cerr << "vesk-example-agent: " << s.error().text() << "\n";
    if (args.empty() || (args[0] != "enrol" && args[0] != "run")) std::cerr << kUsage;
    return 1;
  }
  return 0;
}
