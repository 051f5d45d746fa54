// Progress of long work (planning every machine, composing, sending), shown as one line of
// counts on standard error when that is a terminal, and nothing otherwise. The line is carried
// by the command's context, so the work reports to it without knowing where it goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "base/context.h"

namespace vesk {

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  // Shows "<what> <done>/<total>", at most ten times a second; at done == total, clears it.
  void show(std::string_view what, std::size_t done, std::size_t total);
  // Takes the line off the terminal, if it is shown.
  void clear();

 private:
  std::mutex mu_;
  std::ostream& err_;
  bool visible_ = false;
  std::chrono::steady_clock::time_point last_{};
  void clearLocked();
};

// A child of ctx that carries the line.
Context withProgress(const Context& ctx, std::shared_ptr<ProgressLine> line);
// Reports progress to the line ctx carries; without one, does nothing.
void progressed(const Context& ctx, std::string_view what, std::size_t done, std::size_t total);

// A stream buffer that takes the progress line off the terminal before it passes anything on,
// so a command's own output never lands in the middle of the line.
class ClearingBuffer : public std::streambuf {
 public:
  ClearingBuffer(std::streambuf* to, std::shared_ptr<ProgressLine> line) : to_(to), line_(std::move(line)) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* to_;
  std::shared_ptr<ProgressLine> line_;
};

}  // namespace vesk
