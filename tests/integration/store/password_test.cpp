// No piece of a connection string's password reaches a message, whatever the password holds
// and however libpq splits a URL whose password was not percent-encoded.
#include <gtest/gtest.h>

#include <csignal>

#include "db/process.h"
#include "db/testdb.h"
#include "store/store.h"

namespace vesk::store {
namespace {

using namespace std::chrono_literals;
using testsupport::TestDatabase;

// Every password is made of these three marks and one separator or two, so that any piece
// libpq splits off is still a mark the output can be searched for.
const char* const kMarks[] = {"Zq9", "Xw8", "Vy7"};
const std::string kPasswords[] = {"Zq9@Xw8", "Zq9:Xw8:Vy7",  "Zq9/Xw8@Vy7", "Zq9%Xw8",
                                  "Zq9 Xw8", "Zq9'Xw8\"Vy7", "Zq9@Xw8/Vy7:"};

std::string percentEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string keywordQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The connection strings a person might write for this password: a URL as typed, a URL
// percent-encoded, and the keyword form.
std::vector<std::string> forms(const std::string& password, const std::string& host, const std::string& port,
                               const std::string& user) {
  std::string hp = port.empty() ? host : host + ":" + port;
  return {
      "postgresql://" + user + ":" + password + "@" + hp + "/postgres",
      "postgresql://" + user + ":" + percentEncoded(password) + "@" + hp + "/postgres",
      "host=" + host + (port.empty() ? "" : " port=" + port) + " user=" + user +
          " password=" + keywordQuoted(password) + " dbname=postgres connect_timeout=5",
  };
}

void expectNoMark(const std::string& text, const std::string& conninfo) {
  for (const char* mark : kMarks) {
    EXPECT_EQ(text.find(mark), std::string::npos) << "a piece of the password leaked from " << conninfo << ":\n"
                                                  << text;
  }
}

std::string portOf(const std::string& conninfo) {
  auto p = conninfo.find("port=");
  return conninfo.substr(p + 5, conninfo.find(' ', p) - p - 5);
}

TEST(StorePasswords, NoPieceReachesAnErrorFromAnUnreachableHostOrAWrongPassword) {
  VESK_NEEDS_POSTGRES();
  auto db = TestDatabase::empty();
  db->exec(
      "do $$ begin create role vesk_password_check login password 'the-right-one'; "
      "exception when duplicate_object then null; end $$");
  const std::string port = portOf(db->conninfo());
  struct Where {
    std::string host, port, user;
  } places[] = {{"db.invalid", "", "app"}, {"127.0.0.1", port, "vesk_password_check"}};
  for (const Where& w : places) {
    for (const std::string& password : kPasswords) {
      for (const std::string& conninfo : forms(password, w.host, w.port, w.user)) {
        SCOPED_TRACE(conninfo);
        auto s = Store::OpenWith("inventory", Settings{conninfo, "VESK_STORE_INVENTORY"});
        if (!s) {
          expectNoMark(s.error().text(), conninfo);
          continue;
        }
        auto r = (*s)->q(Context::background().withTimeout(15s), "select 1");
        ASSERT_FALSE(r) << "a wrong password or no host at all must not connect";
        expectNoMark(r.error().text(), conninfo);
        EXPECT_NE(r.error().text(), "") << "the message stays";
      }
    }
  }
}

TEST(StorePasswords, AnUnencodedAtInAURLPrintsNoPartOfThePassword) {
  VESK_NEEDS_POSTGRES();
  // The command waits for the store; an interrupt ends the wait with the last error it met.
  auto r = testsupport::runShell(
      "env -u VESK_STORE_INVENTORY_FILE -u VESK_STORE_INVENTORY_PORT "
      "VESK_STORE_INVENTORY='postgresql://app:s3cr@Xw8@db.invalid/x' timeout --preserve-status -s INT "
      "10 " VESK_CONTROLLER_BINARY " node list");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("waiting for the inventory store…\nvesk-controller: ")) << r.err;
  EXPECT_NE(r.err.find("db.invalid"), std::string::npos) << "the message still says which host: " << r.err;
  EXPECT_EQ(r.err.find("s3cr"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Xw8"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vesk::store
