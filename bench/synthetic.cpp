/*
 * Writes a catalogue of manifests as JSON, sends each through ParseManifest, then fills nodes with
 * modules up to a budget. One seeded generator feeds the libraries, the applications and the node
 * assignments, in that order, so adding, dropping or moving a draw changes everything made after
 * it. The needs of libraries and applications are kept twice, as names in the JSON and as indices
 * for counting, and the two must agree. worldFor later reads the finished maps and draws nothing.
 */
#include "synthetic.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::bench {

namespace {

using json = nlohmann::json;

// splitmix64: the same numbers on every platform and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state moves on before it is mixed, so a seed of 0 works like the others. The arithmetic
    // is unsigned and wraps at 64 bits.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // True with the given chance in percent.
  bool chance(int percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// The id is what other strings of the same manifest refer to as ${dir:id}, so renaming it here
// means renaming it there.
json directory(const std::string& id) { return {{"id", id}, {"type", "directory"}, {"mode", "0750"}}; }

// The provision and the seat both carry the scope "vesk", which is what makes them show up in
// worldFor for other nodes. The port is repeated in listens, serves, ports and env and must be the
// same in each; the doubled braces are fmt escapes, so 5432 gives "${port:5432}".
json foundation(const std::string& module, const std::string& provision, const std::string& seat, int port) {
  // nlohmann::json turns a braced list of pairs that each begin with a string into an object;
  // json::array keeps the one-element lists here arrays.
  json m = {
      {"module", module},
      {"version", "1.0.0"},
      {"provides", json::array({{{"name", provision}, {"scope", "vesk"}}})},
      {"claims", json::array({{{"name", seat}, {"scope", "vesk"}}})},
      {"capabilities", json::array({"container-runtime"})},
      {"listens", json::array({{{"port", port}, {"from", "vesk"}, {"why", "its consumers"}}})},
      {"serves", {{provision, {{"port", port}, {"tls", false}}}}},
      {"grants", {{provision, "${dir:data}/grants"}}},
      {"receives", {{provision, "${dir:data}/wanted.json"}}},
      {"resources", json::array({directory("data"),
                                 {{"id", "server"},
                                  {"type", "container"},
                                  {"name", module},
                                  {"image", "registry.example/" + module + ":1"},
                                  {"ports", json::array({std::to_string(port)})},
                                  {"volumes", json::array({"${dir:data}:/data"})},
                                  {"env", {{"PORT", fmt::format("${{port:{}}}", port)}}}}})},
  };
  return m;
}

// The claim names no scope, unlike the one in foundation, because every node runs these modules
// and each holds the seat for itself.
json perNode(const std::string& module, const std::string& seat) {
  return {
      {"module", module},
      {"version", "1.0.0"},
      {"claims", json::array({{{"name", seat}}})},
      {"resources", json::array({directory("state"),
                                 {{"id", "unit"},
                                  {"type", "file"},
                                  {"path", "/etc/systemd/system/" + module + ".service"},
                                  {"mode", "0644"},
                                  {"content", "[Service]\nExecStart=/usr/bin/" + module + " ${dir:state}\n"}},
                                 {{"id", "service"}, {"type", "service"}, {"unit", module + ".service"}}})},
  };
}

// The provision of a library is this name plus "-api"; provides, requires, binds and the
// application's config text all build it that way.
std::string libName(int i) { return fmt::format("lib-{:03d}", i); }
std::string appName(int i) { return fmt::format("app-{:03d}", i); }

}  // namespace

// The search result is used without a check, hence the rule that the name must exist. The
// reference points into nodes and lasts only as long as that vector is left unchanged.
const catalogue::Node& SyntheticVesk::node(const std::string& name) const {
  return *std::find_if(nodes.begin(), nodes.end(), [&](const catalogue::Node& n) { return n.Name == name; });
}

// A provision offered only by the node itself does not appear: node-00 hosts pg, so its own world
// has no postgres-database from there, while node-05 sees it at node-00.
catalogue::World SyntheticVesk::worldFor(const std::string& name) const {
  catalogue::World w;
  for (const auto& n : nodes) {
    if (n.Name == name) continue;
    // Assigned lists only what was placed directly, not the libraries pulled in; those offer at
    // node scope, so nothing is lost here.
    for (const auto& module : assigned.at(n.Name)) {
      const catalogue::Manifest& m = manifests.at(module);
      for (const auto& offer : m.OffersAt("vesk")) {
        w.Offered[offer].push_back(catalogue::Provider{n.Name, n.At, catalogue::ServedOn(m, offer), module});
      }
      for (const auto& claim : m.Claims) {
        // Node seats, such as an application's "-leader", do not concern other nodes.
        if (claim.At() != "vesk") continue;
        w.Held.push_back(catalogue::Held{claim.Name, "vesk", n.Name, module, n.Site});
      }
    }
  }
  return w;
}

Result<SyntheticVesk> makeSyntheticVesk(const SyntheticOptions& options) {
  SyntheticVesk v;
  v.options = options;
  Random rnd(options.seed);
  std::vector<json> docs;

  // These module names are assigned by name to the first three nodes below, and the provision
  // names are the ones applications require or contribute to.
  docs.push_back(foundation("pg", "postgres-database", "vesk-store", 5432));
  docs.push_back(foundation("bus", "vesk-bus", "vesk-broker", 5672));
  docs.push_back(foundation("store", "artifact-store", "the-artifact-store", 5000));
  docs.push_back(perNode("packet-filter", "node-packet-filter"));
  docs.back()["filtering"] = {{"into", "/etc/nftables.d/vesk.nft"}};
  docs.push_back(perNode("dns", "node-dns-resolver"));
  docs.back()["listens"] = json::array({{{"port", 53}, {"protocol", "udp"}, {"from", "machine"}}});

  // Five modules exist by now, so 200 manifests leave 195: 68 libraries and 127 applications. The
  // lower bounds keep at least one of each, which the draws below rely on.
  const int rest = std::max(options.manifests - static_cast<int>(docs.size()), 2);
  const int libs = std::max(rest * 35 / 100, 1);
  const int apps = rest - libs;

  // Libraries: each offers its own API on this node and may need up to two earlier ones.
  std::vector<std::vector<int>> libNeeds(libs);
  for (int i = 0; i < libs; ++i) {
    const std::string name = libName(i);
    const int port = 7000 + i;
    json requires_ = json::array();
    std::set<int> needs;
    // Needs point only to lower numbers, so there are no cycles, and to the twelve before at most:
    // library 20 picks from 8 to 19, library 3 from 0 to 2. A repeated pick collapses in the set.
    for (int k = rnd.below(3); k > 0 && i > 0; --k) needs.insert(std::max(0, i - 1 - rnd.below(std::min(i, 12))));
    for (int n : needs) requires_.push_back(libName(n) + "-api");
    libNeeds[i].assign(needs.begin(), needs.end());
    json m = {
        {"module", name},
        {"version", fmt::format("0.{}.{}", i % 7, i % 3)},
        {"provides", json::array({name + "-api"})},
        {"requires", requires_},
        {"capabilities", json::array({"container-runtime"})},
        {"listens", json::array({{{"port", port}, {"from", "machine"}}})},
        {"serves", {{name + "-api", {{"path", "/v1"}}}}},
        {"resources", json::array({directory("data"),
                                   {{"id", "config"},
                                    {"type", "file"},
                                    {"path", "${dir:data}/config.toml"},
                                    {"mode", "0640"},
                                    {"content", fmt::format("listen = {}\n", port)}},
                                   {{"id", "server"},
                                    {"type", "container"},
                                    {"name", name},
                                    {"image", "registry.example/" + name + ":1"},
                                    {"volumes", json::array({"${dir:data}:/data"})},
                                    {"restart-on", json::array({"config"})}}})},
    };
    docs.push_back(std::move(m));
  }

  // Applications: each needs one to three libraries and some of the foundation.
  std::vector<std::vector<int>> appLibs(apps);
  std::vector<bool> appGpu(apps);
  for (int i = 0; i < apps; ++i) {
    const std::string name = appName(i);
    json m = {{"module", name}, {"version", "1.0.0"}};
    json requires_ = json::array();
    json secrets = json::object();
    json contributes = json::object();
    json binds = json::object();
    std::set<int> uses;
    // One to three picks, fewer when they repeat, but never none: *uses.begin() below depends on
    // that.
    for (int k = 1 + rnd.below(3); k > 0; --k) uses.insert(rnd.below(libs));
    appLibs[i].assign(uses.begin(), uses.end());
    for (int l : uses) requires_.push_back(libName(l) + "-api");
    // The config text further down reads ${bound:...} for this same library, so both must take the
    // first of uses.
    binds[libName(*uses.begin()) + "-api"] = "${dir:data}/lib.json";
    if (rnd.chance(50)) {
      requires_.push_back("postgres-database");
      // Drawn only for applications that need the database: about 20 in 100 of all get two named
      // credentials, 30 get one. The names under secrets and contributes match.
      if (rnd.chance(40)) {
        secrets["postgres-database"] = {{"main", "${dir:data}/db-main.secret"},
                                        {"audit", "${dir:data}/db-audit.secret"}};
        contributes["postgres-database"] = {{"main", {{"size", "small"}}}, {"audit", {{"size", "tiny"}}}};
      } else {
        secrets["postgres-database"] = "${dir:data}/db.secret";
      }
    }
    if (rnd.chance(30)) {
      requires_.push_back("vesk-bus");
      secrets["vesk-bus"] = "/etc/" + name + "/bus.secret";
    }
    // A contribution alone, with no matching entry in requires or secrets.
    if (rnd.chance(20)) contributes["artifact-store"] = {{"repository", name}, {"retain", 5}};
    m["requires"] = requires_;
    if (!secrets.empty()) m["secrets"] = secrets;
    if (!contributes.empty()) m["contributes"] = contributes;
    m["binds"] = binds;
    m["emits"] = json::array({"started", "failed"});
    m["consumes"] = json::array({"bus.**"});
    if (rnd.chance(10)) {
      // The module both defines the seat and claims it; its own name in the seat's keeps
      // applications from competing for one.
      m["seats"] = json::array({{{"name", name + "-leader"}, {"scope", "node"}}});
      m["claims"] = json::array({{{"name", name + "-leader"}, {"scope", "node"}}});
    }
    // Remembered beside the manifest so that the node loop can keep these applications off nodes
    // without a gpu.
    appGpu[i] = rnd.chance(5);
    m["capabilities"] = appGpu[i] ? json::array({"container-runtime", "gpu"}) : json::array({"container-runtime"});
    m["own-secrets"] = {{"session", "${dir:data}/session.secret"}};
    // Every application names port 8080, even several on one node, and its config refers to it as
    // ${port:8080}, not as a plain number.
    m["listens"] = json::array({{{"port", 8080}, {"from", "vesk"}}});
    m["resources"] = json::array(
        {directory("data"),
         {{"id", "config"},
          {"type", "file"},
          {"path", "/etc/" + name + "/config.json"},
          {"mode", "0640"},
          {"content", "{\"port\": ${port:8080}, \"lib\": \"${bound:" + libName(*uses.begin()) + "-api:at}\"}\n"}},
         {{"id", "server"},
          {"type", "container"},
          {"name", name},
          {"image", "registry.example/" + name + ":1"},
          {"ports", json::array({"8080"})},
          {"volumes", json::array({"${dir:data}:/data", "/etc/" + name + "/config.json:/config.json:ro"})},
          {"env", {{"DATA", "/data"}}},
          {"restart-on", json::array({"config"})}}});
    docs.push_back(std::move(m));
  }

  for (const auto& doc : docs) {
    std::string text = doc.dump(2);
    auto parsed = catalogue::ParseManifest(text);
    // The first manifest that does not parse ends the whole build, with its module named in the
    // error.
    if (!parsed) return fail(wrap(parsed.error(), "the synthetic manifest {}", doc["module"].get<std::string>()));
    v.texts.emplace(parsed->Module, std::move(text));
    v.manifests.emplace(parsed->Module, std::move(*parsed));
  }

  // The libraries an application pulls in, itself not counted.
  auto closure = [&](int app, std::set<int>& into) {
    std::vector<int> todo(appLibs[app].begin(), appLibs[app].end());
    while (!todo.empty()) {
      int l = todo.back();
      todo.pop_back();
      // A library already in the set is not expanded again, so the set passed in must already hold
      // the needs of its members. libsHere does, since it starts empty and grows only through this
      // walk.
      if (!into.insert(l).second) continue;
      for (int n : libNeeds[l]) todo.push_back(n);
    }
  };

  const int nodes = std::max(options.nodes, 3);
  for (int n = 0; n < nodes; ++n) {
    catalogue::Node node;
    node.Name = fmt::format("node-{:02d}", n);
    node.Site = n % 2 == 0 ? "east" : "west";
    // Every fourth node has a gpu; the test on n % 4 in the loop below must follow the same rule.
    node.Capabilities = {{"container-runtime", true}, {"gpu", n % 4 == 0}};
    node.At = node.Name + ".vesk";
    node.Account = "ops";
    node.AccountHome = "/home/ops";
    std::vector<std::string> assigned = {"packet-filter", "dns"};
    if (n < 3) assigned.push_back(n == 0 ? "pg" : n == 1 ? "bus" : "store");
    int running = static_cast<int>(assigned.size());
    std::set<int> libsHere;
    std::set<int> appsHere;
    // The cap on attempts ends the loop when nothing more fits, so a node may stay below
    // modulesPerNode.
    for (int attempt = 0; attempt < apps * 3 && running < options.modulesPerNode; ++attempt) {
      int a = rnd.below(apps);
      if (appsHere.contains(a) || (appGpu[a] && n % 4 != 0)) continue;
      std::set<int> more = libsHere;
      closure(a, more);
      // Counts the application and only the libraries not yet here. With 38 running and a limit of
      // 40, one needing two libraries, one of them present, adds 2 and fits; with both new it adds
      // 3 and is passed over, and a smaller one may still be drawn.
      int added = 1 + static_cast<int>(more.size() - libsHere.size());
      if (running + added > options.modulesPerNode) continue;
      appsHere.insert(a);
      libsHere = std::move(more);
      running += added;
      // The libraries are left out of the assignment though they were counted; resolving the node
      // pulls them in.
      assigned.push_back(appName(a));
    }
    // Must come before the node is moved into the vector, as it still reads its name.
    v.assigned.emplace(node.Name, std::move(assigned));
    v.nodes.push_back(std::move(node));
  }
  return v;
}

}  // namespace vesk::bench
