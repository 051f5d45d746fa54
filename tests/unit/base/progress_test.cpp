// The progress line: counts on one line, taken off before any other output, and nothing at all
// for work whose context carries no line.
#include "base/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk {
namespace {

TEST(Progress, ShowsCountsClearsAtTheEndAndBeforeOtherOutput) {
  std::ostringstream terminal;
  auto line = std::make_shared<ProgressLine>(terminal);
  Context ctx = withProgress(Context::background(), line);
  std::ostringstream stdoutText;
  ClearingBuffer buffer(stdoutText.rdbuf(), line);
  std::ostream out(&buffer);

  progressed(ctx, "composing", 0, 3);
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3");
  progressed(ctx, "composing", 1, 3);  // within a tenth of a second: not shown again
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3");
  out << "a owns nothing now\n";  // the line goes before the output does
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3\r\033[K");
  EXPECT_EQ(stdoutText.str(), "a owns nothing now\n");
  progressed(ctx, "composing", 2, 3);
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3\r\033[K\r\033[Kcomposing 2/3");
  progressed(ctx, "composing", 3, 3);
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3\r\033[K\r\033[Kcomposing 2/3\r\033[K");
  out << "done\n";  // nothing shown: nothing to clear
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3\r\033[K\r\033[Kcomposing 2/3\r\033[K");
  EXPECT_EQ(stdoutText.str(), "a owns nothing now\ndone\n");

  // Work whose context carries no line shows nothing, and children carry the line on.
  progressed(Context::background(), "composing", 0, 3);
  EXPECT_EQ(terminal.str(), "\r\033[Kcomposing 0/3\r\033[K\r\033[Kcomposing 2/3\r\033[K");
  progressed(ctx.withCancel(), "checking", 0, 2);
  EXPECT_NE(terminal.str().find("checking 0/2"), std::string::npos);
}

}  // namespace
}  // namespace vesk
