// Fresh databases for integration tests, on the throwaway server of scripts/services.
#pragma once

#include <gtest/gtest.h>
#include <cstdlib>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace vesk::testsupport {

// The superuser connection to the test server (VESK_TEST_POSTGRES), or empty when it is unset.
std::string serverConninfo();

// Whether the servers must be there (VESK_REQUIRE_SERVICES is set, as scripts/test and CI set
// it): a test that needs one then fails instead of skipping.
bool servicesRequired();

// Skips the current test when there is no test server, or fails it when servicesRequired().
#define VESK_NEEDS_POSTGRES()                                                                       \
  do {                                                                                              \
    if (::vesk::testsupport::serverConninfo().empty()) {                                            \
      if (::vesk::testsupport::servicesRequired())                                                  \
        GTEST_FAIL() << "VESK_TEST_POSTGRES is not set, and VESK_REQUIRE_SERVICES says it must be"; \
      GTEST_SKIP() << "VESK_TEST_POSTGRES is not set (run under scripts/test)";                     \
    }                                                                                               \
  } while (0)

// A database of its own for one test, dropped when the value goes.
class TestDatabase {
 public:
  // An empty database.
  static std::unique_ptr<TestDatabase> empty();
  // A database holding a context's schema, copied from a template migrated once per process.
  // `context` is "inventory", "identity" or "licences".
  static std::unique_ptr<TestDatabase> migrated(const std::string& context);
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // A keyword/value connection string for this database.
  std::string conninfo() const;
  // A store opened on this database under the given context name.
  std::unique_ptr<store::Store> open(const std::string& context = "inventory") const;
  // Runs SQL as the superuser on this database; fails the test on error.
  store::Rows exec(const std::string& sql, const std::vector<store::Param>& params = {}) const;
  // Runs SQL and returns its error (or nothing).
  std::optional<Error> tryExec(const std::string& sql, const std::vector<store::Param>& params = {}) const;

 private:
  explicit TestDatabase(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The value of a Result, failing the test (and leaving it) with its error when there is none.
template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().text();
    throw std::runtime_error(r.error().text());
  }
  return std::move(*r);
}
inline void must(const Status& s) {
  if (!s) {
    ADD_FAILURE() << s.error().text();
    throw std::runtime_error(s.error().text());
  }
}

// Sets environment variables for its lifetime and restores what was there before.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points VESK_STORE_<CONTEXT> at each database given, and clears the _FILE and _PORT companions.
void pointStores(EnvGuard& env, const TestDatabase* inventory, const TestDatabase* identity = nullptr,
                 const TestDatabase* licences = nullptr);

}  // namespace vesk::testsupport
