// Command-line words as a command's flag set reads them: one word a line.
#include <sstream>

#include "base/flags.h"
#include "fuzz/harness.h"

VESK_FUZZ_TARGET(flags) {
  auto words = vesk::fuzz::pieces(vesk::fuzz::text(data, size), '\n', 64);
  std::ostringstream err;
  vesk::FlagSet fs("fuzz", &err);
  bool* yes = fs.boolean("yes", false, "a switch");
  std::string* node = fs.text("node", "", "a name");
  int64_t* count = fs.integer("count", 3, "a number");
  vesk::Duration* wait = fs.duration("for", std::chrono::hours(1), "a duration");
  (void)yes;
  (void)node;
  (void)count;
  (void)wait;
  auto rest = vesk::parseAround(fs, words);
  if (rest) (void)fs.given("for");
  return 0;
}
