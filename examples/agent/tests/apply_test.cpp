// The example agent without a broker: what it trusts, what it writes under its root, and where
// it will send its password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "agent.h"
#include "secrets/codec.h"
#include "secrets/sealing.h"
#include "secrets/signing.h"

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() /
           ("vesk-agent-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base);
    auto opened = Open((base / "state").string());
    ASSERT_TRUE(opened) << opened.error().text();
    state = *opened;
    auto pair = secrets::MakeSigningPair();
    ASSERT_TRUE(pair);
    signer = *pair;
    state.Node = "web";
    state.Signer = signer.Public;
    root = (base / "root").string();
  }
  void TearDown() override { fs::remove_all(base); }

  std::string document(const json& resources) { return json{{"declaration", 1}, {"resources", resources}}.dump(); }
  std::string envelope(const std::string& doc, const std::string& key) {
    auto sig = secrets::SignMessage(key, doc);
    EXPECT_TRUE(sig);
    return link::Write(link::Signed{doc, *sig});
  }
  Outcome apply(const json& resources) {
    auto out = Apply(document(resources), state, root);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : Outcome{};
  }
  std::string read(const std::string& path) {
    std::ifstream in(root + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((root + path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string sealed(const std::string& value) { return *secrets::Seal(state.SealingPublic, value); }

  fs::path base;
  State state;
  secrets::SigningPair signer;
  std::string root;
};

TEST_F(Machine, KeepsItsKeysToItselfAndTheSameAcrossRuns) {
  struct stat st {};
  ASSERT_EQ(::stat((base / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* key : {"identity.key", "sealing.key", "overlay.key"}) {
    ASSERT_EQ(::stat((base / "state" / key).c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  auto again = Open((base / "state").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->IdentityPublic, state.IdentityPublic);
  EXPECT_EQ(again->SealingPrivate, state.SealingPrivate);
  EXPECT_EQ(again->OverlayPublic, state.OverlayPublic);
  EXPECT_FALSE(again->joined());

  // What the vesk answered is kept, and read back whole.
  state.Queue = "node.web";
  state.Account = "web";
  state.Password = "pw";
  state.Broker = "127.0.0.1:5672";
  ASSERT_TRUE(Keep(state));
  ASSERT_EQ(::stat((base / "state" / "joined.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto joined = Open((base / "state").string());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Node, "web");
  EXPECT_EQ(joined->Password, "pw");
  EXPECT_EQ(joined->Signer, signer.Public);

  // Every publication is stamped later than the one before, even within one second.
  int64_t last = 0;
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto st = NextStamp(state.Dir);
    ASSERT_TRUE(st);
    EXPECT_GT(st->Timestamp, last);
    last = st->Timestamp;
    ids.insert(st->MessageID);
  }
  EXPECT_EQ(ids.size(), 5u);
}

TEST_F(Machine, TrustsOnlyTheSignerItWasGiven) {
  std::string doc = document(json::array({{{"id", "f"}, {"type", "file"}, {"path", "/etc/f"}, {"content", "x"}}}));
  auto other = secrets::MakeSigningPair();
  ASSERT_TRUE(other);
  std::string good = envelope(doc, signer.Private);
  std::string tampered = good;
  {
    auto s = link::ReadSigned(good);
    s->Signature[0] ^= 1;
    tampered = link::Write(*s);
  }
  struct Case {
    std::string name, envelope;
    bool refused;
  } cases[] = {
      {"signed by the trusted key", good, false},
      {"a signature altered", tampered, true},
      {"signed by another key", envelope(doc, other->Private), true},
  };
  for (const auto& c : cases) {
    link::Report r = Handle(c.envelope, state, root);
    EXPECT_EQ(r.Node, "web") << c.name;
    EXPECT_EQ(r.Declared, link::DigestOf(doc)) << c.name;
    EXPECT_EQ(!r.Refused.empty(), c.refused) << c.name << ": " << r.Refused;
    EXPECT_EQ(fs::exists(root + "/etc/f"), !c.refused) << c.name;
    fs::remove_all(root);
  }
  link::Report junk = Handle("not an envelope", state, root);
  EXPECT_EQ(junk.Declared, "");
  EXPECT_NE(junk.Refused.find("this is not a signed declaration"), std::string::npos) << junk.Refused;

  // A document it cannot read as a whole is refused, not half applied.
  for (std::string bad : {R"({"declaration": 2, "resources": []})", R"({"resources": []})", R"([1])"}) {
    EXPECT_FALSE(Apply(bad, state, root)) << bad;
  }
}

TEST_F(Machine, WritesFilesWithTheirModesAndSecretsOpened) {
  Outcome out = apply(json::array({
      {{"id", "conf"}, {"type", "file"}, {"path", "/etc/app/app.conf"}, {"content", "a = 1\n"}, {"mode", "0640"}},
      {{"id", "plain"}, {"type", "file"}, {"path", "/etc/app/plain"}, {"content", "p"}},
      {{"id", "needs-key"}, {"type", "file"}, {"path", "/etc/app/key"}, {"sealed", sealed("k3y")}},
      {{"id", "filled"},
       {"type", "file"},
       {"path", "/etc/app/filled"},
       {"content", "pw=${secret:db} again=${secret:db} other=${secret:none}\n"},
       {"secrets", {{"db", sealed("s3cret")}}}},
      {{"id", "data"}, {"type", "directory"}, {"path", "/var/lib/app"}, {"mode", "0750"}},
      {{"id", "app"}, {"type", "container"}, {"name", "app"}, {"image", "registry.example/app:1"}},
      {{"id", "up"}, {"type", "service"}, {"unit", "app.service"}},
  }));
  EXPECT_TRUE(out.Failed.empty()) << out.Failed.begin()->second;
  EXPECT_EQ(out.Applied, (std::vector<std::string>{"conf", "plain", "needs-key", "filled", "data", "app", "up"}));
  EXPECT_EQ(read("/etc/app/app.conf"), "a = 1\n");
  EXPECT_EQ(mode("/etc/app/app.conf"), 0640u);
  EXPECT_EQ(mode("/etc/app/plain"), 0644u);
  EXPECT_EQ(read("/etc/app/key"), "k3y");
  EXPECT_EQ(mode("/etc/app/key"), 0600u);  // a file carrying a secret is the owner's alone
  EXPECT_EQ(read("/etc/app/filled"), "pw=s3cret again=s3cret other=${secret:none}\n");
  EXPECT_EQ(mode("/etc/app/filled"), 0600u);
  EXPECT_EQ(mode("/var/lib/app"), 0750u);
  auto would = json::parse(read("/var/lib/vesk-example-agent/would/app.json"));
  EXPECT_EQ(would["would"], "run the container app from registry.example/app:1");
  EXPECT_EQ(json::parse(read("/var/lib/vesk-example-agent/would/up.json"))["would"],
            "keep the unit app.service running");

  // The next declaration holds less: what it no longer names goes, directories stay.
  out = apply(json::array({{{"id", "plain"}, {"type", "file"}, {"path", "/etc/app/plain"}, {"content", "q"}}}));
  EXPECT_EQ(out.Applied, (std::vector<std::string>{"plain"}));
  EXPECT_EQ(read("/etc/app/plain"), "q");
  for (const char* gone :
       {"/etc/app/app.conf", "/etc/app/key", "/etc/app/filled", "/var/lib/vesk-example-agent/would/app.json"})
    EXPECT_FALSE(fs::exists(root + gone)) << gone;
  EXPECT_TRUE(fs::is_directory(root + "/var/lib/app"));
  ASSERT_TRUE(Apply(R"({"declaration": 1, "owns_nothing": true})", state, root));
  EXPECT_FALSE(fs::exists(root + "/etc/app/plain"));
}

TEST_F(Machine, FailsOneResourceAndAppliesTheRest) {
  std::string otherKey = *secrets::Seal(secrets::Keypair()->Public, "x");
  Outcome out = apply(json::array({
      {{"id", "up"}, {"type", "file"}, {"path", "/etc/../../outside"}, {"content", "x"}},
      {{"id", "relative"}, {"type", "file"}, {"path", "etc/x"}, {"content", "x"}},
      {{"id", "mode"}, {"type", "file"}, {"path", "/etc/m"}, {"content", "x"}, {"mode", "rwx"}},
      {{"id", "not-ours"}, {"type", "file"}, {"path", "/etc/n"}, {"sealed", otherKey}},
      {{"id", "fine"}, {"type", "file"}, {"path", "/etc/fine"}, {"content", "x"}, {"mode", "4755"}},
  }));
  EXPECT_EQ(out.Applied, (std::vector<std::string>{"fine"}));
  EXPECT_EQ(mode("/etc/fine"), 0755u);  // no set-id bit is taken from afar
  ASSERT_EQ(out.Failed.size(), 4u);
  EXPECT_NE(out.Failed["up"].find("climbs out"), std::string::npos) << out.Failed["up"];
  EXPECT_NE(out.Failed["relative"].find("not an absolute path"), std::string::npos);
  EXPECT_NE(out.Failed["mode"].find("is not a file mode"), std::string::npos);
  EXPECT_NE(out.Failed["not-ours"].find("does not open with this machine's sealing key"), std::string::npos);
  EXPECT_FALSE(fs::exists(base / "outside"));
  EXPECT_FALSE(fs::exists(root + "/etc/n"));
}

TEST_F(Machine, WritesABlockIntoAFileOthersWriteToo) {
  fs::create_directories(root + "/etc");
  std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n";
  json names = {
      {"id", "names"}, {"type", "file"}, {"path", "/etc/hosts"}, {"into", "block"}, {"content", "10.0.0.1 a\n"}};
  apply(json::array({names}));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1 localhost\n# vesk: begin names\n10.0.0.1 a\n# vesk: end names\n");
  names["content"] = "10.0.0.2 b\n";
  apply(json::array({names}));
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1 localhost\n# vesk: begin names\n10.0.0.2 b\n# vesk: end names\n");
  apply(json::array());
  EXPECT_EQ(read("/etc/hosts"), "127.0.0.1 localhost\n");
}

TEST(BrokerURL, CarriesThePasswordOnlyToThisMachine) {
  struct Case {
    std::string address, want, error;
  } cases[] = {
      {"127.0.0.1:5672", "amqp://web:p%2Fw%40rd@127.0.0.1:5672", ""},
      {"amqp://localhost:5672/vesk", "amqp://web:p%2Fw%40rd@localhost:5672/vesk", ""},
      {"[::1]:5672", "amqp://web:p%2Fw%40rd@[::1]:5672", ""},
      {"broker.example:5672", "", "which is not this machine"},
      {"amqp://10.0.0.1:5672/", "", "which is not this machine"},
      {"amqps://127.0.0.1:5671", "", "speaks plain AMQP only"},
      {"amqp://user:pw@127.0.0.1:5672", "", "is not a broker address"},
  };
  for (const auto& c : cases) {
    auto url = BrokerURL(c.address, "web", "p/w@rd");
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.address << ": " << url.error().text();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url) << c.address;
      EXPECT_NE(url.error().text().find(c.error), std::string::npos) << url.error().text();
    }
  }
}

}  // namespace
}  // namespace vesk::agent
