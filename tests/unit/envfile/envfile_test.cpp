#include "envfile/envfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace vesk::envfile {
namespace {

// Sets the variables of one case and clears them after.
struct Env {
  std::vector<std::string> names;
  void set(const std::string& n, const std::string& v) {
    setenv(n.c_str(), v.c_str(), 1);
    names.push_back(n);
  }
  ~Env() {
    for (auto& n : names) unsetenv(n.c_str());
  }
};

std::string tempFile(const std::string& content) {
  char path[] = "/tmp/envfile-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

TEST(Settings, ValuePortAndPlaced) {
  const std::string crlf = tempFile("postgres://u:p@db:5432/x\r\n");
  const std::string blank = tempFile("");
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;     // the placed value when it succeeds
    std::string wantErr;  // the error text when it fails
    std::string wantWarn = {};
  } cases[] = {
      {"surrounding white space", {{"S", "  host=db port=1 \t\n"}}, "host=db port=1", ""},
      {"file ending in CR LF", {{"S_FILE", " " + crlf + " "}}, "postgres://u:p@db:5432/x", ""},
      {"an empty file", {{"S_FILE", blank}}, "", ""},
      {"unset", {}, "", ""},
      {"both set", {{"S", "a"}, {"S_FILE", crlf}}, "", "both S and S_FILE are set; one of them, not both"},
      {"a blank file variable is unset", {{"S", "a"}, {"S_FILE", "  "}}, "a", ""},
      {"unreadable file",
       {{"S_FILE", "/nonexistent/x"}},
       "",
       "S_FILE names /nonexistent/x, which cannot be read: open /nonexistent/x: No such file or directory"},
      {"placeholder port",
       {{"S", "db:5432"}, {"S_PORT", "${PORT}"}},
       "db:5432",
       "",
       "S_PORT is \"${PORT}\", a placeholder nothing filled in — ignored; the port in S stands. The control plane "
       "composing this declaration is older than the manifest naming it: rebuild and push it\n"},
      {"leading zero", {{"S", "db:5432"}, {"S_PORT", " 06543 "}}, "db:6543", ""},
      {"port 0", {{"S", "db"}, {"S_PORT", "0"}}, "", "S_PORT is \"0\", which is not a port"},
      {"port 65536", {{"S", "db"}, {"S_PORT", "65536"}}, "", "S_PORT is \"65536\", which is not a port"},
      {"text port", {{"S", "db"}, {"S_PORT", "abc"}}, "", "S_PORT is \"abc\", which is not a port"},
      {"negative port", {{"S", "db"}, {"S_PORT", "-1"}}, "", "S_PORT is \"-1\", which is not a port"},
      {"url whose password holds @",
       {{"S", "postgres://u:p@ss@db:5432/x?sslmode=disable"}, {"S_PORT", "6543"}},
       "postgres://u:p@ss@db:6543/x?sslmode=disable",
       ""},
      {"url without a port",
       {{"S", "amqp://guest:guest@127.0.0.1"}, {"S_PORT", "5673"}},
       "amqp://guest:guest@127.0.0.1:5673",
       ""},
      {"ipv6 host without a port", {{"S", "::1"}, {"S_PORT", "6543"}}, "[::1]:6543", ""},
      {"ipv6 url with a port", {{"S", "postgres://[::1]:5432/x"}, {"S_PORT", "6543"}}, "postgres://[::1]:6543/x", ""},
      {"keyword/value with port=",
       {{"S", "host=db port=5432 dbname=x"}, {"S_PORT", "6543"}},
       "host=db port=6543 dbname=x",
       ""},
      {"keyword/value without port=",
       {{"S", "host=db dbname=x sslport=1"}, {"S_PORT", "6543"}},
       "host=db dbname=x sslport=1 port=6543",
       ""},
      {"no value to move",
       {{"S_PORT", "6543"}},
       "",
       "S_PORT names a port to move S to, and S could not be read as something with a port in it: the value is empty"},
      {"no host",
       {{"S", ":5432"}, {"S_PORT", "6543"}},
       "",
       "S_PORT names a port to move S to, and S could not be read as something with a port in it: there is no host "
       "to put a port on"},
  };
  for (const auto& c : cases) {
    Env env;
    for (const auto& [n, v] : c.env) env.set(n, v);
    std::ostringstream warn;
    auto got = Placed("S", &warn);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.what;
    }
    EXPECT_EQ(warn.str(), c.wantWarn) << c.what;
  }
  unlink(crlf.c_str());
  unlink(blank.c_str());
}

TEST(Settings, WithPortForms) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"db", "db:1"},
      {"db:5432", "db:1"},
      {"[::1]", "[::1]:1"},
      {"[fe80::1]:5432", "[fe80::1]:1"},
      {"port=5 host=db port=6", "port=1 host=db port=1"},
      {"nats://u:p@h:4222/", "nats://u:p@h:1/"},
      {"http://h#frag", "http://h:1#frag"},
      {"/var/run/socket", "/var/run/socket:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPort(c.value, "1").value(), c.want) << c.value;
  EXPECT_EQ(WithPort("  ", "1").error().text(), "the value is empty");
}

}  // namespace
}  // namespace vesk::envfile
