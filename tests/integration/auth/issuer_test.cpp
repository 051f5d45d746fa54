// Tokens from a real HTTPS issuer (the stand-in, with a throwaway authority and its own signing
// keys): which are believed and which are refused and why, keys fetched again for an unknown
// key id (but not at every request), and an issuer whose certificate or discovery document
// cannot be trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/issuer.h"
#include "db/testdb.h"
#include "issuer/issuer.h"

namespace vesk::auth {
namespace {

using json = nlohmann::json;
using testsupport::must;

// One issuer serves the whole suite through static pointers, because starting it is costly state
// that the tests can share. Each test gets its own env guard, so the certificate variables are set
// afresh in SetUp. Rotation is not undone: once a test has called rotate(), later tests see the
// issuer as it is then.
class IssuerTest : public ::testing::Test {
 protected:
  // A failed start leaves issuer null and prints the reason here. SetUp then fails each test on
  // the null pointer, before anything can dereference it. release() hands ownership to the raw
  // static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    dir = new std::string(::testing::TempDir() + "issuer-" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir);
    std::string why;
    issuer = testsupport::TestIssuer::Start(*dir, &why).release();
    if (!issuer) std::cerr << why << "\n";
  }
  static void TearDownTestSuite() {
    // The issuer goes before the directory it was started with. Deleting a null pointer does
    // nothing, so this also holds after a failed start.
    delete issuer;
    issuer = nullptr;
    std::filesystem::remove_all(*dir);
  }
  void SetUp() override {
    ASSERT_NE(issuer, nullptr) << "the stand-in issuer did not start";
    // OpenSSL takes its trusted authorities from these two variables. Naming the throwaway
    // authority's file is what lets discovery over HTTPS succeed in the other tests.
    env.set("SSL_CERT_FILE", issuer->caFile());
    env.unset("SSL_CERT_DIR");
  }
  static long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // The baseline that every case starts from: valid on its own for ten minutes, so a case that
  // spoils one claim can be refused only for that claim.
  json claims() const {
    return json{{"iss", issuer->url()}, {"aud", "vesk-api"}, {"sub", "alice"}, {"exp", now() + 600}};
  }
  // For tests that need discovery to succeed. Those that expect it to fail call Issuer::Discover
  // themselves, to look at the error.
  std::unique_ptr<Issuer> discover(IssuerOptions options = {}) {
    return must(Issuer::Discover(Context::background(), issuer->url(), "vesk-api", options));
  }

  static inline std::string* dir = nullptr;
  static inline testsupport::TestIssuer* issuer = nullptr;
  testsupport::EnvGuard env;
};

TEST_F(IssuerTest, BelievesOnlyTokensItCanVerifyAndThatAreMeantForIt) {
  auto keys = discover();
  // merge_patch replaces a claim with the patch's value and removes it where that value is null.
  // So {"exp", nullptr} gives a token with no "exp" at all, not one holding a null.
  auto with = [&](json patch) {
    json c = claims();
    c.merge_patch(patch);
    return c;
  };
  const std::string good = issuer->mint("rsa-1", claims(), json::object());
  std::string tampered = good;
  {
    // The same signature over a payload that names someone else.
    auto dot1 = good.find('.'), dot2 = good.find('.', dot1 + 1);
    const std::string other = issuer->mint("rsa-1", with({{"sub", "mallory"}}), json::object());
    auto o1 = other.find('.'), o2 = other.find('.', o1 + 1);
    // Header and signature come from the good token, the payload from the other. With "aa.bb.cc"
    // and "aa.dd.ee", the dots are at 2 and 5 in both, so the pieces are "aa.", "dd" and ".cc",
    // joined as "aa.dd.cc".
    tampered = good.substr(0, dot1 + 1) + other.substr(o1 + 1, o2 - o1 - 1) + good.substr(dot2);
  }
  // The time cases bracket the leeway: five seconds past "exp" or ahead of "nbf" is believed, an
  // hour is not. A key is looked up by algorithm and id together, which is why an ES256 token
  // naming "rsa-1" finds no key although that id is published.
  struct Case {
    std::string name, token, refusal;  // refusal empty: believed, as alice
  } cases[] = {
      {"RS256", good, ""},
      {"ES256", issuer->mint("ec-1", claims(), json::object()), ""},
      {"EdDSA", issuer->mint("ed-1", claims(), json::object()), ""},
      {"no key id", issuer->mint("ec-1", claims(), {{"kid", ""}}), ""},
      {"audience among several", issuer->mint("rsa-1", with({{"aud", json{"other", "vesk-api"}}}), json::object()), ""},
      {"within the leeway", issuer->mint("rsa-1", with({{"exp", now() - 5}, {"nbf", now() + 5}}), json::object()), ""},
      {"expired", issuer->mint("rsa-1", with({{"exp", now() - 3600}}), json::object()), "the token expired at "},
      {"not yet good", issuer->mint("ed-1", with({{"nbf", now() + 3600}}), json::object()),
       "the token is not good before "},
      {"no expiry", issuer->mint("rsa-1", with({{"exp", nullptr}}), json::object()), "the token carries no \"exp\""},
      {"wrong audience", issuer->mint("rsa-1", with({{"aud", "someone-else"}}), json::object()),
       "the token is not meant for \"vesk-api\""},
      {"no audience", issuer->mint("rsa-1", with({{"aud", nullptr}}), json::object()),
       "the token is not meant for \"vesk-api\""},
      {"wrong issuer", issuer->mint("rsa-1", with({{"iss", "https://elsewhere.example"}}), json::object()),
       "the token was issued by \"https://elsewhere.example\", not by " + issuer->url()},
      {"unsigned", issuer->mint("none", claims(), json::object()),
       "the token is signed with \"none\", and only RS256, ES256 and EdDSA are accepted"},
      {"HS256 with the public key", issuer->mint("hs256-public", claims(), json::object()),
       "the token is signed with \"HS256\", and only RS256, ES256 and EdDSA are accepted"},
      {"unknown key", issuer->mint("stray-1", claims(), json::object()),
       "the issuer has no RS256 key with the id \"stray-1\""},
      {"an EC signature naming an RSA key", issuer->mint("ec-1", claims(), {{"kid", "rsa-1"}}),
       "the issuer has no ES256 key with the id \"rsa-1\""},
      {"tampered payload", tampered, "the token's signature does not verify with the issuer's key"},
      {"critical extension", issuer->mint("rsa-1", claims(), {{"crit", json{"exp"}}}),
       "the token's header has critical extensions, which this does not accept"},
      {"not a JWT", "abc.def", "the token is not a compact JWT (three parts joined by dots)"},
  };
  for (const Case& c : cases) {
    auto who = keys->Verify(Context::background(), c.token);
    if (c.refusal.empty()) {
      ASSERT_TRUE(who) << c.name << ": " << who.error().text();
      EXPECT_EQ(who->Subject, "alice") << c.name;
    } else {
      ASSERT_FALSE(who) << c.name;
      // Only the start is compared, as long as the expected text, since some messages end in
      // something that varies, such as the time after "the token expired at ".
      EXPECT_EQ(who.error().text().substr(0, c.refusal.size()), c.refusal) << c.name << ": " << who.error().text();
    }
  }
}

TEST_F(IssuerTest, FetchesKeysAgainForAnUnknownKeyIdButNotAtEveryRequest) {
  // Kept for an hour, fetched again for an unknown id at most every hour: a made-up key id
  // costs the issuer nothing.
  auto patient = discover(IssuerOptions{.RefetchAtMostEvery = std::chrono::hours(1)});
  // Counted after discovery, so the fetches discovery makes itself are left out. The count must
  // then stand still through five unknown ids and one known one, which means that discovery
  // already starts the hour.
  const int before = issuer->fetches();
  for (int i = 0; i < 5; ++i) {
    auto who = patient->Verify(Context::background(), issuer->mint("stray-1", claims(), json::object()));
    EXPECT_FALSE(who);
  }
  EXPECT_TRUE(patient->Verify(Context::background(), issuer->mint("ec-1", claims(), json::object())));
  EXPECT_EQ(issuer->fetches(), before);

  // A key the issuer publishes after this started is fetched when a token names it.
  auto eager = discover(IssuerOptions{.RefetchAtMostEvery = std::chrono::milliseconds(0)});
  // The issuer can sign with rsa-2 before it publishes it. The same token is refused first and
  // believed after rotate(), so only the published keys can have made the difference; the zero
  // interval lets the second Verify fetch straight after the first.
  const std::string rotated = issuer->mint("rsa-2", claims(), json::object());
  EXPECT_FALSE(eager->Verify(Context::background(), rotated));
  issuer->rotate();
  auto who = eager->Verify(Context::background(), rotated);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->Subject, "alice");
}

TEST_F(IssuerTest, RefusesAnIssuerItCannotTrust) {
  // The machine's own trust store does not hold the throwaway authority.
  env.unset("SSL_CERT_FILE");
  env.set("SSL_CERT_DIR", *dir + "/no-such-dir");
  auto untrusted = Issuer::Discover(Context::background(), issuer->url(), "vesk-api");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("cannot be trusted"), std::string::npos) << untrusted.error().text();
  // Trust is put back so that the cases below get past the certificate and fail for their own
  // reasons.
  env.set("SSL_CERT_FILE", issuer->caFile());

  struct Case {
    std::string issuer, error;
  } cases[] = {
      {"http://127.0.0.1:1", "the issuer http://127.0.0.1:1 is not an https:// URL"},
      // The discovery document names the issuer by its address, not this name.
      {"https://localhost:" + issuer->url().substr(issuer->url().rfind(':') + 1),
       "the discovery document at https://localhost:"},
      {issuer->url() + "/realm", "cannot read the discovery document of " + issuer->url() + "/realm: "},
  };
  for (const Case& c : cases) {
    auto r = Issuer::Discover(Context::background(), c.issuer, "vesk-api");
    ASSERT_FALSE(r) << c.issuer;
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
  }
}

// The scheme matches in either case, a missing port becomes 443 and a missing path "/", even
// before a query. The fragment is dropped and the brackets of an IPv6 address are taken off. A
// user in the URL, a port above 65535 and an empty host are each refused.
TEST(HttpsURL, SplitsWhatAClientNeeds) {
  struct Case {
    std::string url, host, path;
    int port;
    bool ok;
  } cases[] = {
      {"https://id.example.org", "id.example.org", "/", 443, true},
      {"HTTPS://id.example.org:8443/realms/vesk?x=1#frag", "id.example.org", "/realms/vesk?x=1", 8443, true},
      {"https://[::1]:9000/keys", "::1", "/keys", 9000, true},
      {"https://id.example.org?x", "id.example.org", "/?x", 443, true},
      {"http://id.example.org", "", "", 0, false},
      {"https://user:pw@id.example.org", "", "", 0, false},
      {"https://id.example.org:99999", "", "", 0, false},
      {"https://:443/", "", "", 0, false},
  };
  for (const Case& c : cases) {
    auto u = parseHttpsURL(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    // A refused URL has no value to read, so the host, path and port in those rows are fillers
    // that are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(u->Host, c.host) << c.url;
    EXPECT_EQ(u->Port, c.port) << c.url;
    EXPECT_EQ(u->Path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace vesk::auth
