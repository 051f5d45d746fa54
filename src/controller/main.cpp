/*
 * Hands the arguments, less the program name, to run and exits with its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "controller/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::controller::run(args, std::cout, std::cerr);
}
