/*
 * Checks how layers of settings are merged into a module's files and values, and which settings
 * are reported as reaching nothing. Layers are given from the whole vesk to the node, and a later
 * layer wins. ApplySettings works on a file resource's content, Settle and settle on a map of
 * values, and mergeValue on a single pair. Held JSON can be shared between values, so several
 * tests compare addresses or saved dumps to show what is copied, what is shared and that inputs
 * stay unchanged.
 */
#include "catalogue/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vesk::catalogue {
namespace {

// ASSERT cannot be used in a function that returns a value, so a bad text is recorded as a failure
// and an empty Json returned.
Json parsed(std::string_view text) {
  auto j = Json::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

Values valuesOf(std::string_view text) {
  Values out;
  // Kept in a named variable because items() refers to the object it walks; a temporary inside the
  // loop header could be gone before the first step.
  const Json object = parsed(text);
  for (const auto& [k, v] : object->items()) out.emplace(k, Json(v));
  return out;
}

// The first argument is the name that error messages give as the source of a setting.
Layer layer(std::string from, std::string_view text) { return Layer{std::move(from), valuesOf(text)}; }

// The whole vesk's layer and then node n1's.
std::vector<Layer> vesk(std::string_view whole, std::string_view node = "{}") {
  // The order is the precedence: the node's layer comes last and overrides the first.
  return {layer("the vesk", whole), layer("n1", node)};
}

// A mergeable file resource with the given content and extra members.
Json file(std::string_view content, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json r = {
      {"id", "web-config"}, {"type", "file"}, {"path", "/etc/web.json"}, {"merge", "json"}, {"content", content}};
  // Members in extra replace those of the same name, which is how one case turns the merge kind
  // into "yaml".
  r.update(extra);
  return Json(std::move(r));
}

struct ApplyCase {
  std::string name;
  Json resource;
  std::vector<Layer> layers;
  std::string content;  // the settled content, when no error is wanted
  std::string error;    // the whole error, or its start when it ends in "…"
};

TEST(ApplySettings, SettlesMergeableFiles) {
  // In the first case the host goes from "file" to "vesk" to "node", the port comes from the first
  // layer, and "level" stays because no layer names it. Settled content has sorted keys, an indent
  // of two and a final line break. The "ports" setting never reaches the content. A protected key
  // is refused whatever its value, and the 7 in that list does not disturb the check.
  const std::vector<ApplyCase> cases = {
      {"nested members merge and the node's layer wins", file(R"({"db": {"host": "file"}, "level": "info"})"),
       vesk(R"({"db": {"host": "vesk", "port": 5432}})", R"({"db": {"host": "node"}})"),
       "{\n  \"db\": {\n    \"host\": \"node\",\n    \"port\": 5432\n  },\n  \"level\": \"info\"\n}\n", ""},
      {"a list is replaced whole", file(R"({"peers": [1, 2, 3], "z": true})"), vesk(R"({"peers": [4]})"),
       "{\n  \"peers\": [\n    4\n  ],\n  \"z\": true\n}\n", ""},
      {"a later list replaces an earlier one", file(""), vesk(R"({"peers": [1, 2]})", R"({"peers": []})"),
       "{\n  \"peers\": []\n}\n", ""},
      {"null sets null and keeps the key", file(R"({"level": "info"})"), vesk(R"({"level": null})"),
       "{\n  \"level\": null\n}\n", ""},
      {"an object replaces a scalar and a scalar an object", file(R"({"a": 1, "b": {"c": 2}})"),
       vesk(R"({"a": {"x": 1}, "b": "flat"})"), "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": \"flat\"\n}\n", ""},
      {"empty content gets exactly the layers' keys, never ports", file(""),
       vesk(R"({"b": 1, "a": "x"})", R"({"ports": {"80": 8080}, "c": [true]})"),
       "{\n  \"a\": \"x\",\n  \"b\": 1,\n  \"c\": [\n    true\n  ]\n}\n", ""},
      {"blank content and no layers", file(" \n"), {}, "{}\n", ""},
      {"a protected key is refused even with the same value",
       file(R"({"secret": "s", "level": "info"})", {{"protected", {"secret", 7}}}),
       vesk(R"({"level": "debug"})", R"({"secret": "s"})"), "",
       "n1 sets \"secret\" on web-config, and that module keeps \"secret\" for itself — it is not settable"},
      {"unprotected keys pass beside protected ones", file(R"({"secret": "s"})", {{"protected", {"secret"}}}),
       vesk(R"({"level": "debug"})"), "{\n  \"level\": \"debug\",\n  \"secret\": \"s\"\n}\n", ""},
      {"another merge kind", file("{}", {{"merge", "yaml"}}), vesk("{}"), "",
       "web-config says it merges as \"yaml\", and this control plane knows how to merge \"json\""},
      {"content that is not JSON", file("{\"a\": "), vesk("{}"), "",
       "web-config says it merges as JSON and its content is not JSON: …"},
      {"content that is not an object", file("[1, 2]"), vesk("{}"), "",
       "web-config says it merges as JSON and its content is not JSON: the content is an array, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplySettings(c.resource, c.layers);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      if (c.error.ends_with("…")) {
        // The mark takes three bytes in UTF-8, so its size is taken from the string itself. What
        // remains is the fixed start of the message; the parser's own wording after it is not
        // pinned.
        EXPECT_TRUE(got.error().text().starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
            << got.error().text();
        // The expected text still counts the three bytes of the mark, so at least four bytes of
        // detail must follow the fixed start.
        EXPECT_GT(got.error().text().size(), c.error.size());
      } else {
        EXPECT_EQ(got.error().text(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ((*got)->at("content"), c.content);
    // A copy, so that content can be removed and the rest compared at once. The members "merge"
    // and "protected" must be gone from the settled resource.
    nlohmann::json rest = got->get();
    rest.erase("content");
    EXPECT_EQ(rest, (nlohmann::json{{"id", "web-config"}, {"type", "file"}, {"path", "/etc/web.json"}}));
  }
}

TEST(ApplySettings, LeavesOtherResourcesAlone) {
  // Each resource would fail if it were merged after all: the contents "{" and "x" are not JSON,
  // and the last one protects the very key the layer sets.
  for (const char* text : {R"({"id": "web", "type": "container", "content": "{"})",
                           R"({"id": "web", "type": "file", "merge": "", "content": "x"})",
                           R"({"id": "web", "type": "file", "merge": null, "protected": ["a"]})"}) {
    SCOPED_TRACE(text);
    Json resource = parsed(text);
    auto got = ApplySettings(resource, vesk(R"({"a": 1})"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(&got->get(), &resource.get());  // the same value, not a copy
  }
}

TEST(ApplySettings, NeverChangesItsInputs) {
  Json resource = file(R"({"db": {"host": "file", "opts": {"ssl": true}}})", {{"protected", {"key"}}});
  const std::string before = resource->dump();
  auto layers = vesk(R"({"db": {"opts": {"ssl": false}}})", R"({"db": {"host": "node"}})");
  const auto layersBefore = layers;
  // Saved as text because layersBefore may share its held JSON with layers, and a change made in
  // place would then show in both and compare as equal.
  const std::string layerBefore = layers[1].Values.at("db").dump();

  auto first = ApplySettings(resource, layers);
  // The second call on the same inputs would give a different result if the first had left merged
  // values in them.
  auto second = ApplySettings(resource, layers);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->at("content"), (*second)->at("content"));
  EXPECT_EQ((*first)->at("content"),
            "{\n  \"db\": {\n    \"host\": \"node\",\n    \"opts\": {\n      \"ssl\": false\n    }\n  }\n}\n");
  EXPECT_EQ(resource->dump(), before);
  EXPECT_EQ(layers, layersBefore);
  EXPECT_EQ(layers[1].Values.at("db").dump(), layerBefore);
}

TEST(Settle, MergesValuesWithoutChangingThem) {
  const Values base = valuesOf(R"({"host": "db1", "options": {"a": 1, "b": {"c": 2}}, "list": [1]})");
  // Parsed separately from the text, so it shares nothing with base.
  const std::string baseBefore = parsed(R"({"host": "db1", "options": {"a": 1, "b": {"c": 2}}, "list": [1]})")->dump();
  auto layers = vesk(R"({"options": {"b": {"d": 3}}, "list": [2, 3]})", R"({"host": "db2", "ports": {"5432": 5433}})");

  auto got = Settle(base, layers);
  ASSERT_TRUE(got) << got.error().text();
  // Nested objects merge at every depth, so b keeps c and gains d, while the list is replaced. The
  // node's "ports" is left out here too.
  EXPECT_EQ(*got, valuesOf(R"({"host": "db2", "options": {"a": 1, "b": {"c": 2, "d": 3}}, "list": [2, 3]})"));

  // Gathers the values into one object again, whose sorted keys make its dump comparable with the
  // text saved before the merge.
  nlohmann::json after = nlohmann::json::object();
  for (const auto& [k, v] : base) after[k] = v.get();
  EXPECT_EQ(after.dump(), baseBefore);
}

TEST(Settle, RefusesKeptKeysNamingTheLabel) {
  auto got =
      settle(valuesOf(R"({"user": "app"})"), vesk(R"({"user": "app"})"), {"user"}, "shop contributing to postgres");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "the vesk sets \"user\" on shop contributing to postgres, and that module keeps \"user\" for itself — it "
            "is not settable");
}

TEST(MergeValue, MergesOnlyObjectIntoObject) {
  // Inside a, b is kept and c goes from 2 to 3; d is new and is added.
  EXPECT_EQ(mergeValue(parsed(R"({"a": {"b": 1, "c": 2}})"), parsed(R"({"a": {"c": 3}, "d": 4})")),
            parsed(R"({"a": {"b": 1, "c": 3}, "d": 4})"));
  Json over = parsed("[1]");
  // When the two are not both objects, the result is the second value itself, not a copy. The
  // named variable gives an address to compare with.
  EXPECT_EQ(&mergeValue(parsed("[0, 1]"), over).get(), &over.get());
  EXPECT_EQ(mergeValue(Json(), parsed(R"({"a": 1})")), parsed(R"({"a": 1})"));
  // An empty value on top replaces the object; it does not mean "no change".
  EXPECT_EQ(mergeValue(parsed(R"({"a": 1})"), Json()), Json());
}

TEST(DeepCopy, CopiesObjectsAndSharesTheRest) {
  Values m = valuesOf(R"({"o": {"a": 1}, "l": [1], "s": "x"})");
  Values c = deepCopy(m);
  EXPECT_EQ(c, m);
  // The copied object has its own storage, so changing it leaves the original alone. The list is
  // still shared and must not be changed in place.
  EXPECT_NE(&c.at("o").get(), &m.at("o").get());
  EXPECT_EQ(&c.at("l").get(), &m.at("l").get());
}

struct UnusedCase {
  std::string name;
  Manifest manifest;
  std::vector<std::string> want;
};

// The name is set first because the messages include it; the callable then adds the one feature a
// case needs.
Manifest module(auto change) {
  Manifest m;
  m.Module = "shop";
  change(m);
  return m;
}

TEST(UnusedSettings, ReportsLayersThatReachNothing) {
  const auto layers = vesk(R"({"level": "debug", "expose": {"80": "anywhere"}})",
                           R"({"ports": {"80": 8080}, "color": "blue", "expose": {}})");
  // The order counts, since whole lists are compared: n1's messages come first although its layer
  // is last. An empty "expose" is still reported, and "ports" is not.
  const std::vector<std::string> everything = {
      "n1 sets \"color\", and shop has no file or contribution to merge it into",
      "n1 sets \"expose\", and shop has no file or contribution to merge it into",
      "the vesk sets \"expose\", and shop has no file or contribution to merge it into",
      "the vesk sets \"level\", and shop has no file or contribution to merge it into",
  };
  // The container has content but no merge member, so nothing can land in it. Listening on a port
  // clears only "expose"; each of the later features clears every report.
  const std::vector<UnusedCase> cases = {
      {"nothing to merge into",
       module([](Manifest& m) { m.Resources = {parsed(R"({"id": "shop", "type": "container", "content": "{}"})")}; }),
       everything},
      {"a listening module may say where it is exposed",
       module([](Manifest& m) { m.Listens.emplace_back().Port = 80; }),
       {"n1 sets \"color\", and shop has no file or contribution to merge it into",
        "the vesk sets \"level\", and shop has no file or contribution to merge it into"}},
      {"a mergeable file",
       module([](Manifest& m) {
         // Empty content is enough, because the file can still take new keys.
         m.Resources = {parsed(R"({"id": "c", "type": "file", "merge": "json", "content": ""})")};
       }),
       {}},
      {"a contribution",
       module([](Manifest& m) {
         // The contribution holds no values of its own; that it exists is what counts.
         m.Contributes = {{"postgres", {}}};
       }),
       {}},
      {"a contribution by local name",
       module([](Manifest& m) {
         m.ContributesMany = {{"postgres", {{"main", {}}}}};
       }),
       {}},
      {"computed resources", module([](Manifest& m) { m.Computed = "vesk-wireguard"; }), {}},
      {"values it serves",
       module([](Manifest& m) {
         // Only "level" is served, yet "color" is not reported either: the check asks whether
         // there is a place to merge into, not whether the key is known there.
         m.Serves = {{"shop", valuesOf(R"({"level": "info"})")}};
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnusedSettings(layers, c.manifest), c.want);
  }
  // Even a module with nothing to merge into gives no report for "ports".
  EXPECT_TRUE(UnusedSettings({layer("the vesk", R"({"ports": {}})")}, module([](Manifest&) {})).empty());
}

}  // namespace
}  // namespace vesk::catalogue
