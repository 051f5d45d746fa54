// Replays every input the fuzzers saved (the crashes found, fuzz/regressions/<harness>/, and the
// seeds, fuzz/corpus/<harness>/) through the same harness bodies the fuzzers run. A crash ends
// the process; the handler below names the input first. A regression input whose name starts
// with "pending-" is one whose fix is still to come from elsewhere: it is listed, not run.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace vesk::fuzz {

namespace {

std::map<std::string, Entry>& enrolled() {
  static std::map<std::string, Entry> entries;
  return entries;
}

// The input being run, for the crash handler.
char running[4096];

void named(int sig) {
  const char prefix[] = "\nthis saved fuzz input crashed its harness: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, running, ::strlen(running));
  (void)!::write(2, "\n", 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Crashes are named even when the stack is what overflowed.
void nameCrashes() {
  static std::vector<char> stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = named;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

const char* const kHarnesses[] = {"manifest", "messages", "template", "flags", "times",
                                  "ip",       "settings", "overlay",  "jwt",   "http"};

class SavedInputs : public ::testing::TestWithParam<const char*> {};

TEST(SavedInputsTest, EveryFolderNamesAHarness) {
  std::vector<std::string> known(std::begin(kHarnesses), std::end(kHarnesses));
  for (const auto& [name, _] : enrolled()) {
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name << " is not replayed";
  }
  for (const char* kind : {"regressions", "corpus"}) {
    std::filesystem::path dir = std::filesystem::path(VESK_FUZZ_DIR) / kind;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_TRUE(enrolled().contains(entry.path().filename().string())) << entry.path() << " names no harness";
    }
  }
}

TEST_P(SavedInputs, RunThroughTheirHarness) {
  const std::string name = GetParam();
  ASSERT_TRUE(enrolled().contains(name)) << name;
  Entry entry = enrolled().at(name);
  nameCrashes();
  std::size_t count = 0;
  for (const char* kind : {"regressions", "corpus"}) {
    std::filesystem::path dir = std::filesystem::path(VESK_FUZZ_DIR) / kind / name;
    if (!std::filesystem::exists(dir)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      if (f.is_regular_file()) files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      // Found in code another change is fixing: listed, not run, until that change is in and
      // the "pending-" is taken off the name.
      if (path.filename().string().starts_with("pending-")) {
        std::printf("[ PENDING  ] %s\n", path.c_str());
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::snprintf(running, sizeof running, "%s", path.c_str());
      EXPECT_EQ(entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << path;
      ++count;
    }
  }
  running[0] = 0;
  EXPECT_GT(count, 0u) << "no saved inputs for " << name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedInputs, ::testing::ValuesIn(kHarnesses),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

bool enrol(const char* name, Entry entry) {
  enrolled()[name] = entry;
  return true;
}

}  // namespace vesk::fuzz
