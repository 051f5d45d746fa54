/*
 * Runs the issuer script as a child process and sends it requests over HTTPS on the loopback
 * address. The script's first line of output is its port, so the start waits for that line before
 * it builds the URL. Requests share one helper, which turns a failed call or a status other than
 * 200 into an empty string.
 */
#include "issuer/issuer.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace vesk::testsupport {

std::unique_ptr<TestIssuer> TestIssuer::Start(const std::string& dir, std::string* why) {
  std::unique_ptr<TestIssuer> t(new TestIssuer());
  t->dir_ = dir;
  t->child_ = Child::Start({"python3", VESK_ISSUER_SCRIPT, "--dir", dir}, dir + "/issuer.err");
  if (!t->child_) {
    *why = "python3 could not be started";
    return nullptr;
  }
  auto line = t->child_->readLine(std::chrono::seconds(60));
  if (!line) {
    *why = "the issuer did not start: " + t->child_->errors();
    return nullptr;
  }
  t->port_ = std::stoi(*line);
  t->url_ = "https://127.0.0.1:" + *line;
  return t;
}

std::string TestIssuer::post(const std::string& path, const std::string& body) {
  httplib::SSLClient client("127.0.0.1", port_);
  // The certificate is signed by the issuer's own authority, so verification needs that
  // authority's file.
  client.set_ca_cert_path(caFile().c_str());
  client.enable_server_certificate_verification(true);
  auto res = path == "/fetches" ? client.Get(path) : client.Post(path, body, "application/json");
  if (!res || res->status != 200) return "";
  return res->body;
}

std::string TestIssuer::mint(const std::string& key, const nlohmann::json& claims, const nlohmann::json& header) {
  return post("/mint", nlohmann::json{{"key", key}, {"claims", claims}, {"header", header}}.dump());
}

void TestIssuer::rotate() { (void)post("/rotate", "{}"); }

int TestIssuer::fetches() {
  std::string n = post("/fetches", "");
  // -1 keeps a failed request apart from a count of 0.
  return n.empty() ? -1 : std::stoi(n);
}

}  // namespace vesk::testsupport
