// The declaration document and its digest: a declaration composed with the vesk's names marked
// in its containers is written, and hashed, exactly as the one composed with them listed, and
// the document written piece by piece is byte for byte the document written as one value.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../catalogue/realistic_node.h"
#include "base/digest.h"
#include "catalogue/compose.h"
#include "planning/planner.h"

namespace vesk::planning {
namespace {

using catalogue::NamesIn;
using nlohmann::json;
namespace fixture = catalogue::fixture;

// The document as one value, keys sorted: what the piecewise writer must equal.
std::string asOneValue(const Declaration& d) {
  json doc = json::object();
  doc["declaration"] = 1;
  doc["resources"] = json::array();
  for (const auto& r : d.Resources) doc["resources"].push_back(r.get());
  if (d.Resources.empty()) doc["owns_nothing"] = true;
  if (d.Adoption) {
    json a = json::object();
    a["taken"] = d.Adoption->Taken;
    if (!d.Adoption->Untaken.empty()) a["untaken"] = d.Adoption->Untaken;
    doc["adoption"] = std::move(a);
  }
  return doc.dump();
}

Composition realistic() {
  Composition c;
  c.Resolution = fixture::realisticResolution();
  c.With = fixture::realisticRendering();
  return c;
}

// A module whose containers hold hosts in every shape: none, a list of their own, and a text.
catalogue::Manifest hostsManifest() {
  return fixture::manifestOf(R"({
    "module": "hosts", "version": "1",
    "resources": [
      {"id": "bare", "type": "container", "name": "bare", "image": "bare:1"},
      {"id": "own", "type": "container", "name": "own", "image": "own:1", "hosts": ["a:10.0.0.1", "b:10.0.0.2"]},
      {"id": "text", "type": "container", "name": "text", "image": "text:1", "hosts": "c:10.0.0.3"},
      {"id": "file", "type": "file", "path": "/etc/x", "content": "hosts"}
    ]})"_json);
}

TEST(DeclarationDocument, MarkedNamesAreWrittenAndHashedAsListedOnes) {
  struct Case {
    std::string name;
    std::function<void(Composition&)> change;
  };
  const std::vector<Case> cases = {
      {"a realistic node", [](Composition&) {}},
      {"containers with no hosts, their own, and a text",
       [](Composition& c) { c.Resolution.Modules.push_back(hostsManifest()); }},
      {"a name holding a placeholder, which is filled like any entry",
       [](Composition& c) {
         c.Resolution.Modules.push_back(hostsManifest());
         c.With.Names.edit()["odd${machine:account-home}"] = "10.77.0.9";
       }},
      {"names that need escaping", [](Composition& c) { c.With.Names.edit()["q\"uote\\d"] = "10.77.0.8"; }},
      {"no names at all", [](Composition& c) { c.With.Names.edit().clear(); }},
      {"no resources at all",
       [](Composition& c) {
         c.Resolution.Modules.clear();
         c.Resolution.Needs.clear();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Composition c = realistic();
    tc.change(c);
    c.Entries = std::make_shared<const std::string>(NamesEntries(c.With.Names.get()));
    auto listed = DeclarationOf(c, NamesIn::Listed);
    ASSERT_TRUE(listed) << listed.error().text();
    auto marked = DeclarationOf(c, NamesIn::Marked);
    ASSERT_TRUE(marked) << marked.error().text();

    const std::string body = DeclarationBody(*listed);
    EXPECT_EQ(body, asOneValue(*listed));
    EXPECT_EQ(body.find(catalogue::NamesMark()), std::string::npos);
    EXPECT_EQ(DeclarationBody(*marked), body);
    EXPECT_EQ(DeclarationBody(*marked, true), DeclarationBody(*listed, true));
    EXPECT_EQ(DeclarationDigest(*marked), sha256Hex(body));
    EXPECT_EQ(DeclarationDigest(*listed), sha256Hex(body));
  }
}

TEST(DeclarationDocument, NamesFollowAContainersOwnHostsOnceFilled) {
  Composition c = realistic();
  c.Resolution.Modules.push_back(hostsManifest());
  c.Entries = std::make_shared<const std::string>(NamesEntries(c.With.Names.get()));
  auto d = DeclarationOf(c, NamesIn::Listed);
  ASSERT_TRUE(d) << d.error().text();
  std::map<std::string, json> hosts;
  for (const auto& r : d->Resources) {
    if (r->contains("hosts")) hosts[r->at("id").get<std::string>()] = r->at("hosts");
  }
  const json names = {"alpha:10.77.0.1", "beta:10.77.0.2", "delta:10.77.0.4"};
  json own = {"a:10.0.0.1", "b:10.0.0.2"};
  own.insert(own.end(), names.begin(), names.end());
  EXPECT_EQ(hosts["bare"], names);
  EXPECT_EQ(hosts["own"], own);
  EXPECT_EQ(hosts["text"], names);
  EXPECT_FALSE(hosts.contains("file"));
}

TEST(DeclarationDocument, AnAdoptedNodesEnvelopeIsWrittenFirst) {
  Declaration d;
  d.Adoption = Adoption{{"web"}, {{"db", {"server", "data"}}}};
  EXPECT_EQ(DeclarationBody(d), asOneValue(d));
  EXPECT_EQ(
      DeclarationBody(d),
      R"({"adoption":{"taken":["web"],"untaken":{"db":["server","data"]}},"declaration":1,"owns_nothing":true,"resources":[]})");
  d.Adoption->Untaken.clear();
  d.Resources.push_back(catalogue::Json(json{{"id", "x"}, {"type", "file"}}));
  EXPECT_EQ(DeclarationBody(d), asOneValue(d));
  EXPECT_EQ(DeclarationDigest(d), sha256Hex(DeclarationBody(d)));
}

}  // namespace
}  // namespace vesk::planning
