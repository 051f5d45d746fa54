// The messages on the wire: exact bytes written, what readers accept, and the bytes signatures
// cover.
#include "link/messages.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace vesk::link {
namespace {

TimePoint at(const std::string& text) { return *parseTime(text); }

TEST(Wire, WritersKeepTheListedOrderAndLeaveOutWhatIsEmpty) {
  Report full;
  full.Node = "a";
  full.Applied = {"x", "y"};
  full.Failed = {{"z", "no disk"}};
  full.Declared = "d1";
  full.Carried = {51820};
  full.Held = {Held{"h", "m", "file", "/etc/x", at("2025-03-04T17:05:00Z"), "", "kept"}};
  full.Reachable = {Reach{"tcp", "10.0.0.1", 443, "", true, 8443}};
  full.Tunnel = CarriedTunnel{"wg0", 51820, "10.1.0.0/24", 3, "up", "", ""};
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"bare report", *Write(Report{.Node = "a"}), R"({"node":"a"})"},
      {"full report", *Write(full),
       R"({"node":"a","applied":["x","y"],"failed":{"z":"no disk"},"carried":[51820],"declared":"d1",)"
       R"("held":[{"id":"h","module":"m","kind":"file","target":"/etc/x","since":"2025-03-04T17:05:00Z","kept":"kept"}],)"
       R"("reachable":[{"protocol":"tcp","address":"10.0.0.1","port":443,"published":true,"container-port":8443}],)"
       R"("tunnel":{"interface":"wg0","port":51820,"range":"10.1.0.0/24","peers":3,"state":"up"}})"},
      {"refused enrolment", Write(EnrolReply{.Refusal = "no"}), R"({"accepted":false,"refusal":"no"})"},
      {"accepted enrolment", Write(EnrolReply{.Accepted = true, .Node = "a", .Queue = "node.a", .Signer = "\x01\x02"}),
       R"({"accepted":true,"node":"a","queue":"node.a","signer":"AQI="})"},
      {"signed", Write(Signed{"{}", std::string("\xff\x00", 2)}), R"({"declaration":"e30=","signature":"/wA="})"},
      {"alive", Write(Alive{"b"}), R"({"node":"b"})"},
      {"build request", Write(BuildRequest{"7", "git@x", "", "mods/a", {{"b", "1"}, {"a", "2"}}}),
       R"({"id":"7","repository":"git@x","path":"mods/a","held":{"a":"2","b":"1"}})"},
      {"raw json verbatim", *Write(Answer{.Result = " {\"b\": 1.50, \"a\": [1e3]}\n"}),
       R"({"result":{"b": 1.50, "a": [1e3]}})"},
      {"announcement", *Write(Announcement{"m", "c", "r", "", "", "", {}, {{"img", "oci", "ref"}}, true}),
       R"({"module":"m","commit":"c","repository":"r","path":"","ref":"","made":[{"name":"img","kind":"oci","reference":"ref"}],"replay":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Wire, TimesCarryFractionsOnlyWhenNotZero) {
  Report r{.Node = "a"};
  r.Held = {Held{.ID = "h", .Since = at("2025-03-04T17:05:00.250+01:00")}};
  EXPECT_NE(Write(r)->find(R"("since":"2025-03-04T16:05:00.25Z")"), std::string::npos) << *Write(r);
}

TEST(Wire, RawFieldsThatAreNotJSONAreRefused) {
  EXPECT_FALSE(Write(Answer{.Result = "{not json"}));
  EXPECT_FALSE(Write(BuildResult{.Manifest = "[1,"}));
  EnrolRequest e{.Node = "a", .Profile = "{}"};
  EXPECT_EQ(*Write(e), R"({"node":"a","secret":"","public_key":"","profile":{}})");
}

TEST(Wire, ReadersIgnoreCaseAndUnknownKeys) {
  auto r = ReadReport(R"({"NODE":"a","Declared":"d","failed":{"x":"bad"},"carried":[1,2],"whatever":{"deep":1},
                          "rekey":{"previous":"p","overlay_key":"k","tunnel":{"Interface":"wg0","port":5,
                          "peers":[{"public_key":"pk","address":"10.0.0.2"}]},"proof":"AQI="}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Node, "a");
  EXPECT_EQ(r->Declared, "d");
  EXPECT_EQ(r->Failed.at("x"), "bad");
  EXPECT_EQ(r->Carried, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(r->Rekey);
  EXPECT_EQ(r->Rekey->Tunnel.Interface, "wg0");
  EXPECT_EQ(r->Rekey->Tunnel.Peers.at(0).Address, "10.0.0.2");
  EXPECT_EQ(r->Rekey->Proof, "\x01\x02");
}

TEST(Wire, WhatIsWrittenReadsBackTheSame) {
  EnrolRequest e{.Node = "a",
                 .Secret = "s",
                 .PublicKey = std::string(32, 'k'),
                 .OverlayKey = "o",
                 .Profile = R"({"capabilities":[]})",
                 .Proof = "pr",
                 .Tunnel = Tunnel{"wg0",
                                  "wg-quick@wg0",
                                  "/etc/wg0.conf",
                                  51820,
                                  1420,
                                  "10.0.0.1",
                                  "10.0.0.0/24",
                                  "pk",
                                  {{"p1", "10.0.0.2"}}},
                 .ReplyTo = "amq.gen-1"};
  auto back = ReadEnrolRequest(*Write(e));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);

  BuildResult b{"1", "r", "p", "main", "builder", "m", "c", R"({"module":"m"})", {{"n", "k", "ref"}}, {"x"}, ""};
  EXPECT_EQ(*ReadBuildResult(*Write(b)), b);
  Upgraded u{"m", "c2", "c1"};
  EXPECT_EQ(*ReadUpgraded(Write(u)), u);
  Signed s{R"({"declaration":1})", std::string(64, '\x07')};
  EXPECT_EQ(*ReadSigned(Write(s)), s);
}

TEST(Wire, ReadersSayWhatIsWrong) {
  struct Case {
    std::string name;
    Result<Report> got;
    std::string want;
  } cases[] = {
      {"not json", ReadReport("{"), "cannot read a report: it is not JSON: "},
      {"not an object", ReadReport("[]"), "cannot read a report: it is not a JSON object"},
      {"no node", ReadReport(R"({"declared":"d"})"), "cannot read a report: it names no node"},
      {"wrong type", ReadReport(R"({"node":"a","carried":"1"})"),
       "cannot read a report: \"carried\" is not a list of whole numbers"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(c.got.error().text().starts_with(c.want)) << c.name << ": " << c.got.error().text();
    } else {
      EXPECT_EQ(c.got.error().text(), c.want) << c.name;
    }
  }
  auto bad = ReadSigned(R"({"declaration":"e30","signature":""})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cannot read a signed declaration: \"declaration\" is not standard Base64");
}

// What a reader makes of a body: the error's text, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

TEST(Wire, EveryReaderRefusesDeepNestingBeforeAnythingRecursesOverIt) {
  // 100,000 levels: writing such a value out again, or copying it, overflows the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"enrolment profile", outcome(ReadEnrolRequest(R"({"node":"a","profile":{"x":)" + deep + "}}")),
       "cannot read an enrolment request: it is nested deeper than 128 levels"},
      {"build manifest", outcome(ReadBuildResult(R"({"id":"1","manifest":)" + deep + "}")),
       "cannot read a build result: it is nested deeper than 128 levels"},
      {"announced manifest", outcome(ReadAnnouncement(R"({"module":"m","manifest":)" + deep + "}")),
       "cannot read an announcement: it is nested deeper than 128 levels"},
      {"answer", outcome(ReadAnswer(R"({"result":)" + deep + "}")),
       "cannot read a tool's answer: it is nested deeper than 128 levels"},
      {"report", outcome(ReadReport(R"({"node":"a","whatever":)" + deep + "}")),
       "cannot read a report: it is nested deeper than 128 levels"},
      {"heartbeat", outcome(ReadAlive(R"({"node":)" + deep + "}")),
       "cannot read a heartbeat: it is nested deeper than 128 levels"},
      {"upgrade", outcome(ReadUpgraded(deep)), "cannot read an upgrade notice: it is nested deeper than 128 levels"},
      {"signed", outcome(ReadSigned(R"({"declaration":)" + deep + "}")),
       "cannot read a signed declaration: it is nested deeper than 128 levels"},
      {"enrolment reply", outcome(ReadEnrolReply(R"({"x":)" + deep + "}")),
       "cannot read an enrolment reply: it is nested deeper than 128 levels"},
      {"build request", outcome(ReadBuildRequest(R"({"x":)" + deep + "}")),
       "cannot read a build request: it is nested deeper than 128 levels"},
      // As deep as allowed: read.
      {"at the bound", outcome(ReadAnswer(R"({"result":)" + std::string(127, '[') + std::string(127, ']') + "}")),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Wire, RawFieldsAreKeptAsTheBytesReceived) {
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"answer", ReadAnswer(R"({"result": {"price": 12, "currency": "EUR"}})")->Result,
       R"({"price": 12, "currency": "EUR"})"},
      {"numbers as written", ReadAnswer(R"({"error":"","result":[1.50, 1e3, -0]})")->Result, "[1.50, 1e3, -0]"},
      {"build manifest",
       ReadBuildResult(R"({"id":"1","manifest":{ "module":"m",
  "resources":[] },"on":"b"})")
           ->Manifest,
       "{ \"module\":\"m\",\n  \"resources\":[] }"},
      {"announced manifest", ReadAnnouncement(R"({"manifest":{"z":1,"a":"}"}})")->Manifest, R"({"z":1,"a":"}"})"},
      {"profile under another case", *ReadEnrolRequest(R"({"node":"a","Profile":{"z":true,"a":null}})")->Profile,
       R"({"z":true,"a":null})"},
      {"the last of a repeated name", ReadAnswer(R"({"result":1,"result":{"b":2,"a":1}})")->Result, R"({"b":2,"a":1})"},
      // A name the scan cannot match as written: the value read, written out again.
      {"name with escapes", ReadAnswer(R"({"res\u0075lt":{"b":2,"a":1}})")->Result, R"({"a":1,"b":2})"},
      // Two spellings: the bytes kept are always those of the value the reader took.
      {"two spellings", ReadAnswer(R"({"RESULT":[1],"Result":[2]})")->Result, "[1]"},
      {"escaped exact and another case", ReadAnswer(R"({"res\u0075lt":1,"RESULT":2})")->Result, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // What is read is written back byte for byte.
  const std::string answer = R"({"result":{"price": 12, "currency": "EUR"}})";
  EXPECT_EQ(*Write(*ReadAnswer(answer)), answer);
}

TEST(Wire, DigestsNamesAndProofs) {
  EXPECT_EQ(DigestOf("{}"), sha256Hex("{}"));
  EXPECT_EQ(DigestOf("{}").size(), 64u);
  EXPECT_NE(DigestOf(R"({"declaration":1})"), DigestOf(R"({"declaration":2})"));
  EXPECT_EQ(QueueFor("a"), "node.a");
  EXPECT_EQ(ReplyQueue("7"), "builds.reply.7");
  EXPECT_EQ(Claimant("k"), sha256Hex("k"));

  EnrolRequest e{.Secret = "s", .PublicKey = "\x01\x02", .OverlayKey = "o", .SealingKey = "", .ServingKey = "v"};
  EXPECT_EQ(EnrolProof(e), std::string("ulvert-vesk-enrol\0s\0AQI=\0o\0\0v", 29));

  Tunnel t{"wg0", "u", "/c", 51820, 1420, "10.0.0.1", "10.0.0.0/24", "pk", {}};
  EXPECT_EQ(RekeyProof("n", "old", "new", &t), std::string("ulvert-vesk-rekey\0n\0old\0new\0wg0\0u\0/c\0"
                                                           "51820\0"
                                                           "10.0.0.1\0"
                                                           "10.0.0.0/24\0pk\0",
                                                           67));
  t.Peers = {{"a", "1"}, {"b", "2"}};
  EXPECT_TRUE(RekeyProof("n", "old", "new", &t).ends_with(std::string("pk\0a@1,b@2", 10)));
  EXPECT_EQ(RekeyProof("n", "p", "k", nullptr), std::string("ulvert-vesk-rekey\0n\0p\0k\0\0\0\0"
                                                            "0\0\0\0\0",
                                                            32));
}

}  // namespace
}  // namespace vesk::link
