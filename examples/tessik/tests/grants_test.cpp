// The grants digest and the reading of the grants manifest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "child.h"
#include "provision.h"

namespace tessik {
namespace {

using testing::TempDir;

// Works out the expected digests apart from the code under test. Each byte gives two digits, high
// half first: 0xAF becomes "af".
std::string sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

// The files are written out of name order, so the expected lines hold only if the digest sorts
// them. An empty directory contributes no lines at all.
TEST(GrantsDigest, HashesEveryEntryByNameInOrder) {
  TempDir grants;
  EXPECT_EQ(given(grants.path()).value(), sha256(""));

  grants.write("vesk.json", "{}\n");
  grants.write("b.shop.secret", "two");
  grants.write("a.shop.secret", "one");
  std::string lines =
      "a.shop.secret:" + sha256("one") + "\nb.shop.secret:" + sha256("two") + "\nvesk.json:" + sha256("{}\n") + "\n";
  EXPECT_EQ(given(grants.path()).value(), sha256(lines));
}

// watch starts a run whenever this digest changes, so it must move with names and contents and
// with nothing else.
TEST(GrantsDigest, ChangesWithContentAndNamesOnly) {
  TempDir grants;
  grants.write("vesk.json", "{}");
  grants.write("web1.shop.secret", "first");
  std::string before = given(grants.path()).value();

  // Writing the file again may give it a new modification time, which must not count.
  grants.write("web1.shop.secret", "first");
  EXPECT_EQ(given(grants.path()).value(), before) << "rewriting the same bytes";

  grants.write("web1.shop.secret", "other");
  std::string changed = given(grants.path()).value();
  EXPECT_NE(changed, before) << "same name, new content";

  // Compared with the digest after the last change, so the name is the only difference.
  std::filesystem::rename(grants.path() / "web1.shop.secret", grants.path() / "web2.shop.secret");
  EXPECT_NE(given(grants.path()).value(), changed) << "same content, new name";
}

TEST(GrantsDigest, RefusesWhatCannotBeRead) {
  TempDir grants;
  auto missing = given(grants.path() / "absent");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the system's own reason follows the colon.
  EXPECT_EQ(missing.error().text.rfind("cannot list " + (grants.path() / "absent").string() + ": ", 0), 0u)
      << missing.error().text;

  // A subdirectory is an entry like any other, but it has no content to read, so the whole digest
  // fails instead of leaving it out.
  std::filesystem::create_directory(grants.path() / "sub");
  auto sub = given(grants.path());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text, "cannot read " + (grants.path() / "sub").string() + ": Is a directory");
}

// Unknown keys such as "extra" and "port" are ignored, and absent fields stay empty. Decoding does
// not judge whether an entry is usable: run later refuses a consumer without a name and passes
// over one without a node.
TEST(GrantsManifest, ReadsConsumersAndTheirDatabaseNames) {
  auto manifest = decodeManifest(R"({
    "requirement": "postgres", "extra": 1,
    "given": [
      {"from": "shop", "node": "web1", "secret": "/g/web1.shop.secret", "values": {"name": "shop", "port": 5432}},
      {"node": "web2", "values": {"name": 7}},
      {"node": "web3"},
      null
    ]})");
  ASSERT_TRUE(manifest) << manifest.error().text;
  EXPECT_EQ(manifest->requirement, "postgres");
  ASSERT_EQ(manifest->given.size(), 4u);
  const auto& first = manifest->given[0];
  EXPECT_EQ(first.from, "shop");
  EXPECT_EQ(first.node, "web1");
  EXPECT_EQ(first.secret, "/g/web1.shop.secret");
  EXPECT_EQ(first.name, "shop");
  EXPECT_FALSE(manifest->given[1].name) << "a name that is not a string names nothing";
  EXPECT_FALSE(manifest->given[2].name);
  // The null entry still takes its place in the list, as a consumer with nothing filled in.
  EXPECT_EQ(manifest->given[3].node, "");
}

// Error texts count entries from one: in [{}, {"node": 1}] the empty object is accepted and the
// fault lies in entry 2.
TEST(GrantsManifest, RefusesDocumentsOfTheWrongShape) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", "it is not a JSON object"},
           {R"({"given": {}})", R"("given" is not a list)"},
           {R"({"given": [3]})", R"(entry 1 of "given" is not an object)"},
           {R"({"given": [{}, {"node": 1}]})", R"("node" of entry 2 of "given" is not a string)"},
           {R"({"given": [{"node": "a", "values": "x"}]})", R"("values" of entry 1 of "given" is not an object)"},
           {R"({"requirement": false})", R"("requirement" is not a string)"},
       }) {
    auto manifest = decodeManifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error().text, c.error) << c.text;
  }
  auto broken = decodeManifest("{\"given\": [");
  ASSERT_FALSE(broken);
  // The JSON library's exception tag must not reach the user, while its description of the parse
  // error must.
  EXPECT_EQ(broken.error().text.find("[json.exception"), std::string::npos) << broken.error().text;
  EXPECT_NE(broken.error().text.find("parse error"), std::string::npos) << broken.error().text;
}

}  // namespace
}  // namespace tessik
