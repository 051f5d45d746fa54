// Whether the vesk is ready to move from the current bus to the new one, and the steps of the
// move. Pure.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vesk::broker {

struct Readiness {
  std::string TheBus;           // the new bus's address
  bool ServerStanding = false;  // whether a server answers there
  std::string Holder;           // the node holding vesk-broker, empty if none
  bool AccountsComposed = false;
  std::vector<std::string> Nodes;
  std::map<std::string, bool> Credentialled;
  std::vector<std::string> Modules;
  std::map<std::string, bool> ModuleCredentialled;
};

// The reasons the vesk cannot move yet, in order; none when it can.
std::vector<std::string> NotReady(const Readiness& r);
// The steps of the move.
std::vector<std::string> WhatMoves(const Readiness& r);

}  // namespace vesk::broker
