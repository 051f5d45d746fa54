// Running a command the way an operator does, with its streams and exit status captured.
#pragma once

#include <string>

namespace vesk::testsupport {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a shell command line; its standard output and error are captured apart.
Outcome runShell(const std::string& commandLine);
// The word in single quotes for the shell, whatever it holds.
std::string shellQuote(const std::string& word);

}  // namespace vesk::testsupport
