// Broker settings: what nodes are told about the broker, read from the environment, and the
// fingerprint computed from the certificate on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "broker/settings.h"
#include "identity/certs.h"
#include "secrets/codec.h"

namespace vesk::broker {
namespace {

// Sets and unsets variables for one test and puts back what was there.
class Env {
 public:
  Env() {
    for (const char* v : {kAddressVariable, kCertificateVariable, kManagementVariable}) {
      for (std::string suffix : {"", "_FILE", "_PORT"}) unset(v + suffix);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string write(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "broker-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

// A real certificate, and its fingerprint computed from the PEM body independently.
struct Certificate {
  std::string pem, fingerprint;
};
Certificate certificate() {
  auto authority = identity::NewAuthority(std::chrono::system_clock::now());
  EXPECT_TRUE(authority);
  Certificate c{authority->Certificate, ""};
  std::string body;
  std::istringstream lines(c.pem);
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("-----")) body += l;
  }
  c.fingerprint = "sha256:" + secrets::sha256Hex(secrets::fromBase64(body).value());
  return c;
}

TEST(BrokerSettings, TheFingerprintIsOfTheCertificateAndNothingElse) {
  auto cert = certificate();
  auto good = FingerprintOf(write("cert.pem", cert.pem));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, cert.fingerprint);
  EXPECT_EQ(good->size(), 7u + 64u);

  const std::string key = write("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + cert.pem);
  const std::string junk = write("junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string text = write("text.pem", "not a certificate at all\n");
  const std::string missing = testing::TempDir() + "no-such-certificate.pem";
  struct Case {
    std::string path, wantPrefix;
  } cases[] = {
      {key, key + " does not contain a PEM certificate. If this is a private key, it is the wrong file — what a node "
                  "pins is the certificate the broker presents"},
      {text, text + " does not contain a PEM certificate."},
      {junk, "the certificate at " + junk + " could not be parsed: "},
      {missing, "cannot read the broker's certificate at " + missing + ": "},
  };
  for (const auto& c : cases) {
    auto r = FingerprintOf(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().text().starts_with(c.wantPrefix)) << r.error().text();
  }
}

TEST(BrokerSettings, AddressAndCertificateComeTogetherOrNotAtAll) {
  auto cert = certificate();
  const std::string path = write("together.pem", cert.pem);
  const std::string together =
      "VESK_BROKER_ADDRESS and VESK_BROKER_CERTIFICATE must be set together — an address with nothing to check the "
      "certificate against is a node connecting to whatever answers";
  {
    Env env;
    auto r = FromEnvironment();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotConfigured));
    EXPECT_EQ(r.error().text(), "this control plane has not been told about its broker");
  }
  {
    Env env;
    env.set(kAddressVariable, "broker.example:5671");
    auto r = FromEnvironment();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), together);
  }
  {
    Env env;
    env.set(kCertificateVariable, path);
    auto r = FromEnvironment();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), together);
  }
  {
    Env env;
    env.set(kAddressVariable, " broker.example:5671 ");
    env.set(std::string(kAddressVariable) + "_PORT", "5999");
    env.set(kCertificateVariable, path);
    auto r = FromEnvironment();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Address, "broker.example:5999");
    EXPECT_EQ(r->Fingerprint, cert.fingerprint);
  }
}

TEST(BrokerSettings, TheManagementInterfaceIsAURLWithAHost) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // empty: usable
  } cases[] = {
      {std::nullopt, "this control plane has not been told about its broker"},
      {"   ", "this control plane has not been told about its broker"},
      {"http://guest:guest@127.0.0.1:15672", ""},
      {"https://rabbit.example/prefix", ""},
      {"http://[::1]:15672", ""},
      {"rabbit.example:15672", "VESK_BROKER_MANAGEMENT is not a usable URL"},
      {"http://", "VESK_BROKER_MANAGEMENT is not a usable URL"},
      {"http://user:pw@/api", "VESK_BROKER_MANAGEMENT is not a usable URL"},
      {"://host", "VESK_BROKER_MANAGEMENT is not a usable URL"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.value) env.set(kManagementVariable, *c.value);
    auto r = ManagementFromEnvironment();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << *c.value << ": " << r.error().text();
      EXPECT_EQ(r->URL, *c.value);
    } else {
      ASSERT_FALSE(r) << c.value.value_or("(unset)");
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::broker
