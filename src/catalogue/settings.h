// Settings layers: what an operator wants a module's configuration to say, for the whole vesk
// or for one node, merged in order into the module's mergeable JSON files, the values it
// contributes to a provider and the values it serves. Everything here is pure: the inputs are
// never changed and the results are new values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalogue/json.h"
#include "catalogue/manifest.h"

namespace vesk::catalogue {

// Who states the layer of the whole vesk; a node's layer is stated by the node's name.
inline constexpr std::string_view WholeVesk = "the vesk";
// The label under which what a module serves is settled.
inline constexpr std::string_view WhatIsServed = "what is served";

// One settings layer: who states it and the values it sets. Two keys are facts rather than
// configuration: "ports" (machine ports given to the module) is never merged, and "expose"
// (where a listening port may be reached from) is read elsewhere.
struct Layer {
  std::string From;
  catalogue::Values Values;

  bool operator==(const Layer&) const = default;
};

// Each module's layers in the order they apply (the whole vesk's first, then the node's);
// later layers win.
using SettingsBy = std::map<std::string, std::vector<Layer>>;

// A copy of m in which every object value is a fresh copy; lists and scalars are shared (they
// are immutable).
Values deepCopy(const Values& m);

// One value of a layer laid over another: when both are objects, a copy of under with every
// key of over merged into it recursively; otherwise over itself. Lists are replaced whole and a
// null sets null. An absent value is passed as null.
Json mergeValue(const Json& under, const Json& over);

// The layers merged, in order, into a copy of base. Every key of a layer but "ports" is
// merged with mergeValue; a key in kept fails with "<from> sets "<key>" on <label>, and that
// module keeps "<key>" for itself — it is not settable". base is not changed.
Result<Values> settle(const Values& base, const std::vector<Layer>& layers, const std::set<std::string>& kept,
                      std::string_view label);

// settle with nothing kept, under the label "what is served".
Result<Values> Settle(const Values& base, const std::vector<Layer>& layers);

// The resource with its content settled. A resource without a non-empty string "merge" is
// returned as it is (the same value). Otherwise "merge" must be "json" and "content" JSON text
// of an object (blank counts as {}); the keys listed in "protected" may not be set. The result
// is a copy of the resource whose "content" is the settled object, indented two spaces per
// level with keys sorted and a final line feed, and which has no "merge" or "protected".
Result<Json> ApplySettings(const Json& resource, const std::vector<Layer>& layers);

// The problems of layers that reach nothing a module exposes to configuration, sorted: none
// when the module has a mergeable resource, contributes anything, serves anything or has
// computed resources; otherwise one per key of every layer ("ports" never, "expose" not when
// the module listens): "<from> sets "<key>", and <module> has no file or contribution to merge
// it into".
std::vector<std::string> UnusedSettings(const std::vector<Layer>& layers, const Manifest& manifest);

}  // namespace vesk::catalogue
