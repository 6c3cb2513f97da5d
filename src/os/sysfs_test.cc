#include "os/sysfs.h"

#include <gtest/gtest.h>

namespace tavik::sysfs {
namespace {

TEST(CleanPath, ResolvesDotsAndSeparatorsLexically) {
  struct testCase {
    std::string in;
    std::string posix;
    std::string windows;
  } cases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"a/b/../c/./d/", "a/c/d", "a\\c\\d"},
      {"//a//b//", "/a/b", "\\a\\b"},
      {"/..", "/", "\\"},
      {"../../a", "../../a", "..\\..\\a"},
      {"a/../..", "..", ".."},
      {"C:\\Users\\u\\..\\v\\", "C:\\Users\\u\\..\\v\\", "C:\\Users\\v"},
      {"C:", "C:", "C:."},
      {"C:/", "C:", "C:\\"},
      {"c:a\\..\\b", "c:a\\..\\b", "c:b"},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in, false), c.posix) << c.in;
    EXPECT_EQ(cleanPath(c.in, true), c.windows) << c.in;
  }
}

TEST(JoinPath, JoinsWithThisSystemsSeparatorAndCleans) {
  const std::string sep = kWindows ? "\\" : "/";
  EXPECT_EQ(joinPath("a/b/", "c"), "a" + sep + "b" + sep + "c");
  EXPECT_EQ(joinPath("", "c"), "c");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("a", "../c"), "c");
  EXPECT_EQ(baseName("a/b/c"), "c");
  EXPECT_EQ(baseName("c/"), "c");
}

TEST(SystemName, IsTheBuildsSystemAndProcessor) {
  EXPECT_EQ(systemName(), kWindows ? "windows" : "linux");
#if defined(__x86_64__)
  EXPECT_EQ(processorName(), "amd64");
#endif
}

}  // namespace
}  // namespace tavik::sysfs
