// A synthetic vesk for benchmarks: a catalogue of manifests, nodes with their assignments and
// what each node sees of the others, made deterministically from a seed. Every benchmark that
// needs a vesk at scale (resolution, composition, planning, status) starts from this one.
//
// The catalogue is layered the way real ones are: a few foundation modules offering
// provisions to the whole vesk and holding its seats (a database, the bus, the artifact
// store), per-node modules holding node seats (packet filter, resolver), libraries offering
// node-scoped provisions to each other, and applications requiring libraries and foundation
// provisions, contributing to them and keeping credentials for them, in one file or several.
// Every manifest passes ParseManifest. Each node runs the per-node modules and applications
// chosen so that what it runs, everything pulled in counted, is close to modulesPerNode; the
// first nodes also host the foundation modules. Resolving any node against worldFor(node)
// succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalogue/manifest.h"
#include "catalogue/resolve.h"

namespace vesk::bench {

struct SyntheticOptions {
  uint64_t seed = 1;
  int manifests = 200;      // catalogue size (at least 16)
  int nodes = 20;           // at least 3: the first three host the foundation
  int modulesPerNode = 40;  // modules a node runs, everything pulled in counted
};

struct SyntheticVesk {
  SyntheticOptions options;
  // Each manifest's JSON text and its parsed form, by module name.
  std::map<std::string, std::string> texts;
  std::map<std::string, catalogue::Manifest> manifests;
  // The nodes in name order, and the modules assigned to each, in assignment order.
  std::vector<catalogue::Node> nodes;
  std::map<std::string, std::vector<std::string>> assigned;

  // The node called name; it must exist.
  const catalogue::Node& node(const std::string& name) const;
  // What the rest of the vesk offers the node: a Provider for every provision offered at the
  // vesk scope by a module assigned to another node; the seats other nodes hold per vesk.
  catalogue::World worldFor(const std::string& name) const;
};

// The vesk for the options; the same options always give the same vesk. Fails only when a
// generated manifest does not parse, which is a fault of the generator.
Result<SyntheticVesk> makeSyntheticVesk(const SyntheticOptions& options);

}  // namespace vesk::bench
