#include "os/sysfs.h"

#include <gtest/gtest.h>

namespace tavik::sysfs {
namespace {

TEST(CleanLocalPath, ResolvesDotsAndSeparatorsLexically) {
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
    EXPECT_EQ(cleanLocalPath(c.in, false), c.posix) << c.in;
    EXPECT_EQ(cleanLocalPath(c.in, true), c.windows) << c.in;
  }
}

TEST(JoinLocalPath, JoinsWithThisSystemsSeparatorAndCleans) {
  const std::string sep = kWindows ? "\\" : "/";
  EXPECT_EQ(joinLocalPath("a/b/", "c"), "a" + sep + "b" + sep + "c");
  EXPECT_EQ(joinLocalPath("", "c"), "c");
  EXPECT_EQ(joinLocalPath("a", ""), "a");
  EXPECT_EQ(joinLocalPath("a", "../c"), "c");
  EXPECT_EQ(baseName("a/b/c"), "c");
  EXPECT_EQ(baseName("c/"), "c");
}

TEST(IsAbsoluteLocalPath, TellsRootedPathsOfEachSystem) {
  struct testCase {
    std::string path;
    bool posix;
    bool windows;
  } cases[] = {
      {"/home/ann/x.json", true, false},  // Windows: on whichever drive is current
      {"", false, false},
      {"x.json", false, false},
      {"./x.json", false, false},
      {"C:\\Users\\x.json", false, true},
      {"c:/Users/x.json", false, true},
      {"C:x.json", false, false},
      {"C:", false, false},
      {"\\\\host\\share\\x.json", false, true},
      {"//host/share/x.json", true, true},
      {"\\\\host", false, false},
      {"\\x.json", false, false},
      {"1:\\x.json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsoluteLocalPath(c.path, false), c.posix) << c.path;
    EXPECT_EQ(isAbsoluteLocalPath(c.path, true), c.windows) << c.path;
  }
}

TEST(SystemName, IsTheBuildsSystemAndProcessor) {
  EXPECT_EQ(systemName(), kWindows ? "windows" : "linux");
#if defined(__x86_64__)
  EXPECT_EQ(processorName(), "amd64");
#endif
}

}  // namespace
}  // namespace tavik::sysfs
