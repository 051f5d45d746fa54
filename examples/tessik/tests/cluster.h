// A private PostgreSQL cluster for the provisioning tests. Connections over
// the local socket are trusted (the superuser administers through it); over
// TCP on 127.0.0.1 every role must give its password, so a test can tell a
// right password from a wrong one.
#pragma once

#include <string>

namespace tessik::testing {

struct Server {
  std::string admin;  // libpq keyword/value string for the superuser "postgres"
  std::string host = "127.0.0.1";
  int port = 0;
};

// Starts the cluster on first use and stops it when the process exits.
// Returns nullptr and says why when it cannot be started.
const Server* cluster(std::string& whyNot);

}  // namespace tessik::testing
