#include "identity/certs.h"

#include <gtest/gtest.h>

#include "secrets/codec.h"
#include "secrets/signing.h"
#include "unit/secrets/peer.h"

namespace vesk::identity {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::haveOpenSSL;
using testing::run;
using testing::TempDir;

const TimePoint kNow = parseTime("2026-01-10T12:00:00Z").value();
const std::string kSerial("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);

std::string errorOf(const auto& r) { return r.has_value() ? "(no error)" : r.error().text(); }

struct Fixture {
  secrets::SigningPair caKey = secrets::MakeSigningPair().value();
  Authority authority{MakeAuthorityCertificate(caKey.Private, kSerial, kNow).value(), caKey.Private};
  secrets::SigningPair serving = secrets::MakeSigningPair().value();

  std::string issue(std::string_view name, TimePoint at = kNow) const {
    auto pem = IssueCertificate(authority, name, serving.Public, kSerial, at);
    EXPECT_TRUE(pem.has_value()) << errorOf(pem);
    return pem.value_or("");
  }
};

TEST(Authority, CertifiesItselfForTenYears) {
  Fixture f;
  auto facts = ReadCertificate(f.authority.Certificate);
  ASSERT_TRUE(facts.has_value()) << errorOf(facts);
  EXPECT_EQ(facts->CommonName, "the vesk");
  EXPECT_TRUE(facts->IsAuthority);
  EXPECT_TRUE(facts->DNSNames.empty());
  EXPECT_EQ(facts->PublicKey, f.caKey.Public);
  EXPECT_EQ(facts->NotBefore, kNow - hours(1));
  EXPECT_EQ(facts->NotAfter, kNow + hours(87600));
  EXPECT_EQ(facts->Serial, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(f.authority.Certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // The same key, serial and time give the very same certificate.
  EXPECT_EQ(MakeAuthorityCertificate(f.caKey.Private, kSerial, kNow).value(), f.authority.Certificate);

  auto fresh = NewAuthority(kNow);
  ASSERT_TRUE(fresh.has_value()) << errorOf(fresh);
  EXPECT_EQ(fresh->Private.size(), 64u);
  EXPECT_NE(ReadCertificate(fresh->Certificate)->Serial, ReadCertificate(NewAuthority(kNow)->Certificate)->Serial);
}

TEST(Authority, CertifiesAServingKeyForOneName) {
  Fixture f;
  std::string pem = f.issue("web1.vesk.internal");
  auto facts = ReadCertificate(pem);
  ASSERT_TRUE(facts.has_value()) << errorOf(facts);
  EXPECT_EQ(facts->CommonName, "web1.vesk.internal");
  EXPECT_EQ(facts->DNSNames, std::vector<std::string>{"web1.vesk.internal"});
  EXPECT_EQ(facts->PublicKey, f.serving.Public);
  EXPECT_FALSE(facts->IsAuthority);
  EXPECT_EQ(facts->NotBefore, kNow - hours(1));
  EXPECT_EQ(facts->NotAfter, kNow + hours(87600));
  EXPECT_EQ(f.issue("web1.vesk.internal"), pem);

  // A name is taken as a value: no character of it is read as syntax, and a long one is kept.
  std::string odd = "a,DNS:evil.example,b";
  EXPECT_EQ(ReadCertificate(f.issue(odd))->DNSNames, std::vector<std::string>{odd});
  std::string longName = std::string(70, 'n') + ".vesk.internal";
  EXPECT_EQ(ReadCertificate(f.issue(longName))->CommonName, longName);

  auto text = CertifyServingKey(f.authority, "web1", "web1.vesk.internal", secrets::base64(f.serving.Public), kNow);
  ASSERT_TRUE(text.has_value()) << errorOf(text);
  EXPECT_EQ(ReadCertificate(*text)->PublicKey, f.serving.Public);
  EXPECT_NE(*text, pem);  // a random serial this time
}

TEST(Authority, RefusesWhatItCannotCertifyWith) {
  Fixture f;
  secrets::SigningPair other = secrets::MakeSigningPair().value();
  const std::string unusable = "the vesk's authority key is unusable";
  const std::string notCert = "the vesk's authority is not a certificate";
  struct Case {
    const char* what;
    Authority authority;
    std::string error;
  } cases[] = {
      {"a short key", {f.authority.Certificate, f.caKey.Private.substr(0, 63)}, unusable},
      {"another key", {f.authority.Certificate, other.Private}, unusable},
      {"halves that disagree", {f.authority.Certificate, f.caKey.Private.substr(0, 32) + other.Public}, unusable},
      {"no certificate", {"", f.caKey.Private}, notCert},
      {"a key in place of the certificate",
       {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", f.caKey.Private},
       notCert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(IssueCertificate(c.authority, "web1", f.serving.Public, kSerial, kNow)), c.error) << c.what;
  }
  EXPECT_EQ(errorOf(IssueCertificate(f.authority, "", f.serving.Public, kSerial, kNow)),
            "a certificate needs a name to be for");
  EXPECT_EQ(errorOf(IssueCertificate(f.authority, "web1", "short", kSerial, kNow)),
            "a serving key is 32 bytes and this is 5");
  EXPECT_EQ(errorOf(IssueCertificate(f.authority, "web1", f.serving.Public, "", kNow)),
            "a serial number is 1 to 20 bytes and this is 0");

  for (std::string key : {std::string(""), std::string("not base64"), secrets::base64(std::string(31, 'k')),
                          secrets::base64(f.caKey.Private)}) {
    EXPECT_EQ(errorOf(CertifyServingKey(f.authority, "web1", "web1.vesk.internal", key, kNow)),
              "web1 presented something that is not a serving key")
        << key;
  }
  EXPECT_EQ(DecodeAuthorityKey(secrets::base64(f.caKey.Private)).value_or(""), f.caKey.Private);
  for (std::string stored : {std::string(""), std::string("%%"), secrets::base64(f.caKey.Private.substr(0, 63)),
                             secrets::base64(f.caKey.Private + "x")}) {
    EXPECT_EQ(errorOf(DecodeAuthorityKey(stored)), unusable) << stored;
  }
}

TEST(KeptCertificate, StandsWhileMoreThanAYearIsLeft) {
  Fixture f;
  const std::string name = "web1.vesk.internal";
  std::string pem = f.issue(name);
  const TimePoint end = kNow + hours(87600);
  const auto day = hours(24);
  secrets::SigningPair otherKey = secrets::MakeSigningPair().value();
  struct Case {
    const char* what;
    std::string name, key;
    TimePoint at;
    bool stands;
  } cases[] = {
      {"just made", name, f.serving.Public, kNow, true},
      {"366 days left", name, f.serving.Public, end - 366 * day, true},
      {"a second more than a year left", name, f.serving.Public, end - 365 * day - seconds(1), true},
      {"exactly a year left", name, f.serving.Public, end - 365 * day, false},
      {"364 days left", name, f.serving.Public, end - 364 * day, false},
      {"expired", name, f.serving.Public, end + day, false},
      {"another name", "web2.vesk.internal", f.serving.Public, kNow, false},
      {"another serving key", name, otherKey.Public, kNow, false},
  };
  for (const auto& c : cases) {
    auto stands = StillStands(pem, c.name, c.key, c.at);
    ASSERT_TRUE(stands.has_value()) << c.what << ": " << errorOf(stands);
    EXPECT_EQ(*stands, c.stands) << c.what;
  }

  // Not exactly one DNS name, or not an Ed25519 key: the authority's own certificate names none.
  EXPECT_FALSE(StillStands(f.authority.Certificate, "the vesk", f.caKey.Public, kNow).value());
  // A PEM block that is not a certificate does not stand; text that is no PEM at all fails.
  EXPECT_FALSE(
      StillStands("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", name, f.serving.Public, kNow)
          .value());
  EXPECT_EQ(errorOf(StillStands("garbage", name, f.serving.Public, kNow)), "the vesk's authority is not a certificate");
  EXPECT_EQ(errorOf(ReadCertificate("garbage")), "the vesk's authority is not a certificate");
}

// Another implementation accepts the chain: the openssl command verifies a node's certificate
// against the authority's for both uses, strictly, inside the validity window only, and not
// against another authority.
TEST(Authority, ChainVerifiesWithOpenSSL) {
  if (!haveOpenSSL()) GTEST_SKIP() << "the openssl command is not installed";
  Fixture f;
  Fixture stranger;
  TempDir dir;
  std::string ca = dir.write("ca.pem", f.authority.Certificate);
  std::string otherCa = dir.write("other-ca.pem", stranger.authority.Certificate);
  std::string leaf = dir.write("leaf.pem", f.issue("web1.vesk.internal"));
  auto at = [](TimePoint t) { return " -attime " + std::to_string(std::chrono::system_clock::to_time_t(t)); };
  std::string inWindow = at(kNow + hours(24));

  for (const char* purpose : {"sslserver", "sslclient"}) {
    auto ok =
        run("openssl verify -x509_strict -purpose " + std::string(purpose) + inWindow + " -CAfile " + ca + " " + leaf);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(ok.out, leaf + ": OK\n");
  }
  auto early = run("openssl verify" + at(kNow - hours(2)) + " -CAfile " + ca + " " + leaf);
  EXPECT_NE(early.status, 0) << early.out;
  EXPECT_NE(early.out.find("not yet valid"), std::string::npos) << early.out;
  auto late = run("openssl verify" + at(kNow + hours(87601)) + " -CAfile " + ca + " " + leaf);
  EXPECT_NE(late.status, 0) << late.out;
  auto stranger_ = run("openssl verify" + inWindow + " -CAfile " + otherCa + " " + leaf);
  EXPECT_NE(stranger_.status, 0) << stranger_.out;

  auto caText = run("openssl x509 -noout -text -in " + ca);
  ASSERT_EQ(caText.status, 0) << caText.out;
  for (const char* want :
       {"Subject: CN = the vesk", "Issuer: CN = the vesk", "ED25519", "X509v3 Basic Constraints: critical",
        "CA:TRUE, pathlen:0", "X509v3 Key Usage: critical", "Certificate Sign, CRL Sign"}) {
    EXPECT_NE(caText.out.find(want), std::string::npos) << want << " in\n" << caText.out;
  }
  auto leafText = run("openssl x509 -noout -text -in " + leaf);
  ASSERT_EQ(leafText.status, 0) << leafText.out;
  for (const char* want :
       {"Subject: CN = web1.vesk.internal", "Issuer: CN = the vesk", "X509v3 Key Usage: critical", "Digital Signature",
        "TLS Web Server Authentication, TLS Web Client Authentication", "DNS:web1.vesk.internal"}) {
    EXPECT_NE(leafText.out.find(want), std::string::npos) << want << " in\n" << leafText.out;
  }
  EXPECT_EQ(leafText.out.find("CA:TRUE"), std::string::npos);
}

}  // namespace
}  // namespace vesk::identity
