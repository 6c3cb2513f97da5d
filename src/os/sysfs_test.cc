/*
 * Checks the path functions, the system names and readFile. The cleaning and absolute-path tests
 * pass the system as a flag, so both sets of rules run on either platform, while the joining test
 * follows kWindows. Only the readFile test touches the disk, in a folder of its own that it clears
 * before and after.
 */
#include "os/sysfs.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace tavik::sysfs {
namespace {

// Nothing here needs to exist, as the cleaning works on text alone. Under POSIX rules a backslash
// is an ordinary character, so those inputs come back unchanged. Under Windows rules "C:" becomes
// "C:.", the current folder of that drive, which differs from its root "C:\\".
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

// A drive letter alone is not enough on Windows: "C:x.json" depends on the drive's current folder.
// A network path needs both host and share, so "\\\\host" fails.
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

TEST(ReadFile, ReadsRegularFilesOnlyAndUpToTheLimit) {
  const std::string dir = joinLocalPath(testing::TempDir(), "sysfs_read_test");
  // Leftovers of an aborted run would make mkfifo() fail on the existing name.
  std::filesystem::remove_all(std::filesystem::path(dir));
  ASSERT_TRUE(makeDirs(dir, 0700));
  const std::string path = joinLocalPath(dir, "f");
  ASSERT_TRUE(writeFile(path, "abcdef", 0600));

  EXPECT_EQ(readFile(path).value(), "abcdef");
  // A limit below the size cuts the text without an error; one equal to it returns everything.
  EXPECT_EQ(readFile(path, 4).value(), "abcd");
  EXPECT_EQ(readFile(path, 6).value(), "abcdef");
  EXPECT_FALSE(readFile(dir));
#ifndef _WIN32
  // A FIFO without a writer would keep an ordinary open waiting.
  const std::string fifo = joinLocalPath(dir, "p");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readFile(fifo));
#endif
  std::filesystem::remove_all(std::filesystem::path(dir));
}

}  // namespace
}  // namespace tavik::sysfs
