// Watching the grants: a run whenever they change, retries of failed runs,
// and an interrupt that ends the watch.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "child.h"
#include "provision.h"

namespace tessik {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Output written by the watch thread and read by the test.
class Captured : public std::streambuf {
 public:
  // Returns a copy, so a caller can search it without holding the lock while the watch thread
  // writes on.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  size_t count(std::string_view line) {
    std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 protected:
  // The buffer never sets up a put area, so characters go straight to overflow or xsputn and are
  // stored under the lock; nothing waits for a flush.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class Watch : public ::testing::Test {
 protected:
  // Runs watch on its own thread with the fixture's interrupt and streams, so the thread has to be
  // joined before the fixture goes. The grants are a subdirectory that start does not create; a
  // test that wants it makes it first.
  void start(std::chrono::milliseconds period = 20ms) {
    Settings settings;
    settings.grants = grants_.path() / "grants";
    settings.connection = "host=127.0.0.1 port=1 connect_timeout=1";  // never reached in these tests
    thread_ = std::thread([this, settings, period] { watch(settings, interrupt_, out_, err_, period); });
  }
  // The trigger comes first: join alone would wait for a watch that does not end by itself.
  void stop() {
    interrupt_.trigger();
    thread_.join();
  }
  // Waits until check holds, for up to five seconds.
  template <class F>
  bool eventually(F check) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (check()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return check();
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early with the thread still running, and destroying a
    // joinable std::thread ends the whole program.
    if (thread_.joinable()) stop();
  }

  static constexpr std::string_view kNothing = "nothing has been granted to this machine\n";
  TempDir grants_;
  Interrupt interrupt_;
  Captured outBuf_, errBuf_;
  std::ostream out_{&outBuf_}, err_{&errBuf_};
  std::thread thread_;
};

TEST_F(Watch, RunsAgainOnlyWhenAGrantChanges) {
  std::filesystem::create_directory(grants_.path() / "grants");
  grants_.write("grants/web1.shop.secret", "first");
  start();
  ASSERT_TRUE(eventually([&] { return outBuf_.count(kNothing) == 1; }));
  // Covers about seven periods of 20 ms, enough for a needless second run to show.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(outBuf_.count(kNothing), 1u) << "unchanged grants run nothing";

  // Both contents are five bytes long, so the file's size alone cannot reveal the change.
  grants_.write("grants/web1.shop.secret", "other");
  EXPECT_TRUE(eventually([&] { return outBuf_.count(kNothing) == 2; })) << "new content under the same name";
  std::this_thread::sleep_for(100ms);
  stop();
  EXPECT_EQ(outBuf_.count(kNothing), 2u);
  EXPECT_EQ(errBuf_.text(), "");
}

TEST_F(Watch, RetriesAFailedRunUntilItSucceeds) {
  std::filesystem::create_directory(grants_.path() / "grants");
  grants_.write("grants/vesk.json", "{");
  start();
  std::string failure = "the manifest at " + (grants_.path() / "grants").string() + " is not readable: ";
  // Three reports with the file unchanged show that a failed run is tried again without waiting
  // for a new change.
  ASSERT_TRUE(eventually([&] { return errBuf_.count(failure) >= 3; })) << errBuf_.text();
  EXPECT_EQ(outBuf_.text(), "");

  std::filesystem::remove(grants_.path() / "grants/vesk.json");
  ASSERT_TRUE(eventually([&] { return outBuf_.count(kNothing) == 1; }));
  std::this_thread::sleep_for(100ms);
  stop();
  EXPECT_EQ(outBuf_.count(kNothing), 1u) << "a successful run is remembered";
}

TEST_F(Watch, SaysWhenTheGrantsCannotBeRead) {
  start();
  // The reason follows the last colon and is left out of the comparison.
  std::string line = "cannot read what was granted: cannot list " + (grants_.path() / "grants").string() + ": ";
  ASSERT_TRUE(eventually([&] { return errBuf_.count(line) >= 2; })) << errBuf_.text();
  stop();
  EXPECT_EQ(outBuf_.text(), "") << "nothing runs while the grants cannot be read";
}

TEST_F(Watch, AnInterruptEndsTheWaitAtOnce) {
  std::filesystem::create_directory(grants_.path() / "grants");
  // With a period of ten minutes, stop can return within a second only if the trigger wakes the
  // wait.
  start(10min);
  ASSERT_TRUE(eventually([&] { return outBuf_.count(kNothing) == 1; }));
  auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

}  // namespace
}  // namespace tessik
