// A stream buffer that many threads may write to and a test reads back: where a long-running
// command run in the test's process writes its log.
#pragma once

#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>

namespace vesk::testsupport {

class Sink : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard l(mu_);
    return s_;
  }

 protected:
  int overflow(int c) override {
    std::lock_guard l(mu_);
    if (c != EOF) s_.push_back(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard l(mu_);
    s_.append(p, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

}  // namespace vesk::testsupport
