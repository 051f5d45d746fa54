/*
 * Checks operator key files and the JSON export of kept secrets by the exact text they produce,
 * including the text of each error tried. The key file tests work on real files in a TempDir,
 * which is removed when the test ends, and read them back both raw and through readPrivateKey. The
 * export tests encode the entries built by sample(), decode them again, and then feed DecodeExport
 * loose and broken JSON.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "secrets/kept.h"
#include "secrets/keyfile.h"
#include "secrets/sealing.h"
#include "unit/secrets/peer.h"

namespace vesk::secrets {
namespace {

using testing::TempDir;

// Turns a result into text so that one comparison covers both that a call failed and what it said.
// A success gives "(no error)", which none of the expected messages match.
std::string errorOf(const auto& r) { return r.has_value() ? "(no error)" : r.error().text(); }

// Reads the raw bytes, since readPrivateKey trims and would hide the final newline. A file that
// cannot be opened gives an empty string.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(KeyFile, WrittenOnceOwnerOnlyAndReadBackTrimmed) {
  TempDir dir;
  // file() only joins the path and creates nothing, so the first write below finds no file there.
  std::string path = dir.file("operator.key");
  KeyPair k = Keypair().value();
  ASSERT_TRUE(WritePrivateKey(path, k.Private).has_value());
  EXPECT_EQ(contents(path), k.Private + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  // 0600 is then read and write for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readPrivateKey(path).value_or("(failed)"), k.Private);

  // An existing file is never overwritten, and stays as it was.
  EXPECT_EQ(errorOf(WritePrivateKey(path, Keypair()->Private)), path + " already exists; not overwriting it");
  EXPECT_EQ(errorOf(CreateSecretFile(path, "other")), path + " already exists; not overwriting it");
  // Read again after both refusals, because opening with truncation before refusing would already
  // have emptied the file.
  EXPECT_EQ(contents(path), k.Private + "\n");

  std::string spaced = dir.write("spaced.key", "\n  " + k.Private + " \r\n\n");
  EXPECT_EQ(readPrivateKey(spaced).value_or("(failed)"), k.Private);
}

TEST(KeyFile, ReadingNamesWhatIsWrong) {
  TempDir dir;
  // An empty path gets a usage hint naming the flag instead of the system's error for a failed
  // open.
  EXPECT_EQ(errorOf(readPrivateKey("")),
            "--key <file> names the operator's private key, written by `operator key make`");
  std::string missing = dir.file("absent.key");
  EXPECT_EQ(errorOf(readPrivateKey(missing)), "cannot read " + missing + ": No such file or directory");
  // The parent directories are missing too: creating a secret file does not create them, so the
  // system error comes through.
  std::string nowhere = dir.file("no/such/dir/x.secret");
  EXPECT_EQ(errorOf(CreateSecretFile(nowhere, "v")), "cannot create " + nowhere + ": No such file or directory");
}

// The first entry leaves Provider and Local empty and the second fills them, so encoding meets
// both forms. Unrecoverable stays empty.
KeptExport sample() {
  KeptExport e;
  e.OperatorKey = "b3BlcmF0b3Iga2V5IGZvciB0ZXN0cyBvbmx5IDMyIGI=";
  // Computed from OperatorKey, so that field has to be set first.
  e.Fingerprint = Fingerprint(e.OperatorKey);
  e.Kept.push_back(Kept{.Node = "db1",
                        .Module = "postgres",
                        .Name = "superuser",
                        .Kind = "own",
                        .Provider = "",
                        .Origin = "made",
                        .Sealed = "c2VhbGVk",
                        .Key = e.OperatorKey,
                        .MadeAt = parseTime("2026-03-01T10:00:00Z").value(),
                        .Local = ""});
  // This time has a fraction and an offset: 11:30:00.5+01:00 is 10:30:00.5 in UTC, which the round
  // trip must keep.
  e.Kept.push_back(Kept{.Node = "web1",
                        .Module = "app",
                        .Name = "database",
                        .Kind = "pair",
                        .Provider = "db1",
                        .Origin = "accepted",
                        .Sealed = "cGFpcg==",
                        .Key = e.OperatorKey,
                        .MadeAt = parseTime("2026-03-02T11:30:00.5+01:00").value(),
                        .Local = "reports"});
  e.EarlierKey.push_back(Kept{.Node = "db1",
                              .Module = "postgres",
                              .Name = "replica",
                              .Kind = "own",
                              .Provider = "",
                              .Origin = "made",
                              .Sealed = "b2xk",
                              .Key = "old",
                              .MadeAt = parseTime("2025-01-01T00:00:00Z").value(),
                              .Local = ""});
  return e;
}

TEST(Export, WritesMembersInOrderAndOmitsEmptyOnes) {
  KeptExport e = sample();
  // With EarlierKey emptied and Kept cut to its first entry, the expected text has no list of
  // earlier keys and no provider or local member.
  e.EarlierKey.clear();
  e.Kept.resize(1);
  EXPECT_EQ(EncodeExport(e),
            "{\n"
            "  \"export\": 1,\n"
            "  \"operator-key\": \"b3BlcmF0b3Iga2V5IGZvciB0ZXN0cyBvbmx5IDMyIGI=\",\n"
            "  \"fingerprint\": \"" +
                e.Fingerprint +
                "\",\n"
                "  \"kept\": [\n"
                "    {\n"
                "      \"node\": \"db1\",\n"
                "      \"module\": \"postgres\",\n"
                "      \"name\": \"superuser\",\n"
                "      \"kind\": \"own\",\n"
                "      \"origin\": \"made\",\n"
                "      \"sealed\": \"c2VhbGVk\",\n"
                "      \"key\": \"b3BlcmF0b3Iga2V5IGZvciB0ZXN0cyBvbmx5IDMyIGI=\",\n"
                "      \"made-at\": \"2026-03-01T10:00:00Z\"\n"
                "    }\n"
                "  ]\n"
                "}\n");

  // The kept list is the exception to leaving out what is empty: with no entries it is still
  // written, as [].
  KeptExport none;
  none.OperatorKey = e.OperatorKey;
  none.Fingerprint = e.Fingerprint;
  EXPECT_EQ(EncodeExport(none), "{\n  \"export\": 1,\n  \"operator-key\": \"" + e.OperatorKey +
                                    "\",\n  \"fingerprint\": \"" + e.Fingerprint + "\",\n  \"kept\": []\n}\n");
}

TEST(Export, ReadsBackWhatItWrites) {
  KeptExport e = sample();
  auto back = DecodeExport(EncodeExport(e));
  ASSERT_TRUE(back.has_value()) << errorOf(back);
  // Comparing encodings covers every member that is written, but a member the encoder dropped
  // would go unnoticed, hence the direct field checks that follow.
  EXPECT_EQ(EncodeExport(*back), EncodeExport(e));
  ASSERT_EQ(back->Kept.size(), 2u);
  EXPECT_EQ(back->Kept[1].Provider, "db1");
  EXPECT_EQ(back->Kept[1].Local, "reports");
  EXPECT_EQ(back->Kept[1].MadeAt, e.Kept[1].MadeAt);
  EXPECT_EQ(back->EarlierKey.size(), 1u);
  EXPECT_TRUE(back->Unrecoverable.empty());
}

TEST(Export, ReadsLeniently) {
  // Member names match in any letter case, null stands for an empty list, and unknown members such
  // as "extra" and "comment" are ignored.
  auto e = DecodeExport(R"({"Export": 1, "OPERATOR-KEY": "k", "kept": null, "unrecoverable": [
      {"node": "n", "module": "m", "name": "s", "kind": "own", "origin": "made", "sealed": "",
       "key": "", "made-at": "2026-01-01T00:00:00Z", "extra": 5}], "comment": "kept by hand"})");
  ASSERT_TRUE(e.has_value()) << errorOf(e);
  EXPECT_EQ(e->Export, 1);
  EXPECT_EQ(e->OperatorKey, "k");
  EXPECT_TRUE(e->Kept.empty());
  ASSERT_EQ(e->Unrecoverable.size(), 1u);
  EXPECT_EQ(e->Unrecoverable[0].Name, "s");

  struct Case {
    const char *text, *error;
  } cases[] = {
      {"", "it is not JSON"},
      {"{\"export\": 1", "it is not JSON"},
      {"[1]", "it is not a JSON object"},
      {R"({"export": "1"})", "\"export\" is not a whole number"},
      {R"({"operator-key": 5})", "\"operator-key\" is not text"},
      {R"({"kept": {}})", "\"kept\" is not a list"},
      {R"({"kept": [3]})", "in \"kept\": an entry is not an object"},
      {R"({"kept": [{"made-at": "yesterday"}]})", "in \"kept\": \"made-at\" is not a time"},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(DecodeExport(c.text));
    // Only the start is compared, so detail may follow the expected words: for "it is not JSON"
    // the first 14 characters count. An error shorter than that is compared whole and fails
    // without throwing.
    EXPECT_EQ(err.substr(0, std::string(c.error).size()), c.error) << c.text << " gave " << err;
  }
}

}  // namespace
}  // namespace vesk::secrets
