// The stand-in OAuth2 issuer (issuer.py beside this file): HTTPS with a throwaway authority,
// a discovery document, published keys (rsa-1, ec-1, ed-1; rsa-2 once rotated) and tokens
// minted on request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "issuer/child.h"

namespace vesk::testsupport {

class TestIssuer {
 public:
  // Starts the issuer, its files under dir; empty (with why in *why) when it cannot.
  static std::unique_ptr<TestIssuer> Start(const std::string& dir, std::string* why);

  // "https://127.0.0.1:PORT", as the issuer names itself.
  const std::string& url() const { return url_; }
  // The authority its certificate is signed by, for SSL_CERT_FILE.
  std::string caFile() const { return dir_ + "/ca.pem"; }

  // A token signed with key (a key id, "none" or "hs256-public") carrying claims, with the
  // header entries given added.
  std::string mint(const std::string& key, const nlohmann::json& claims, const nlohmann::json& header);
  // Publishes rsa-2 beside the other keys.
  void rotate();
  // How many times its keys were fetched.
  int fetches();

 private:
  std::string post(const std::string& path, const std::string& body);
  std::unique_ptr<Child> child_;
  std::string dir_, url_;
  int port_ = 0;
};

}  // namespace vesk::testsupport
