#include "setup/ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavik {
namespace {

TEST(Say, OnAConsole) {
  struct {
    std::string text;
    bool error, quiet;
    std::string out, err;
  } cases[] = {
      {"1.0.0", false, false, "1.0.0\n", ""},
      {"several\n\n\n", false, false, "several\n", ""},
      {"inner\nline\n", false, false, "inner\nline\n", ""},
      {"", false, false, "\n", ""},
      {"failed\n\n", true, false, "", "failed\n"},
      // Quiet hides successes, never errors.
      {"done", false, true, "", ""},
      {"failed", true, true, "", "failed\n"},
  };
  setHasConsole(true);
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    say(c.text, c.error, c.quiet);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
  }
  setHasConsole(false);
}

#ifndef _WIN32
// Without a console and without a display the message box falls back to standard
// error, with the text unchanged. (Windows always has its message box.)
TEST(Say, WithoutConsoleOrDisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  setHasConsole(false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  say("kept\n\n", false, false);
  say("no line feed", true, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kept\n\nno line feed\n");
}
#endif

}  // namespace
}  // namespace tavik
