/*
 * Draws a progress line by returning to the start of the row and erasing it before each write,
 * with a mutex guarding whether it is visible and when it was last drawn. Work reaches the line
 * through the context, while ClearingBuffer wipes it ahead of other output.
 */
#include "base/progress.h"

#include <fmt/format.h>

namespace vesk {

namespace {
// The key the line is carried under in a context.
const char kProgressKey = 0;
}  // namespace

void ProgressLine::show(std::string_view what, std::size_t done, std::size_t total) {
  std::lock_guard lock(mu_);
  // Completion is tested ahead of the 100 ms limit, so that limit never holds back the clearing. A
  // total of 0 clears as well.
  if (done >= total) {
    clearLocked();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (visible_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  err_ << fmt::format("\r\033[K{} {}/{}", what, done, total) << std::flush;
  visible_ = true;
}

void ProgressLine::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void ProgressLine::clearLocked() {
  if (!visible_) return;
  err_ << "\r\033[K" << std::flush;
  visible_ = false;
}

Context withProgress(const Context& ctx, std::shared_ptr<ProgressLine> line) {
  return ctx.withValue(&kProgressKey, std::static_pointer_cast<const void>(std::shared_ptr<ProgressLine>(line)));
}

void progressed(const Context& ctx, std::string_view what, std::size_t done, std::size_t total) {
  auto v = ctx.value(&kProgressKey);
  if (!v) return;
  const_cast<ProgressLine*>(static_cast<const ProgressLine*>(v.get()))->show(what, done, total);
}

// The class sets no put area, so single characters arrive here one by one.
ClearingBuffer::int_type ClearingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  line_->clear();
  return to_->sputc(traits_type::to_char_type(c));
}

std::streamsize ClearingBuffer::xsputn(const char* s, std::streamsize n) {
  line_->clear();
  return to_->sputn(s, n);
}

int ClearingBuffer::sync() { return to_->pubsync(); }

}  // namespace vesk
