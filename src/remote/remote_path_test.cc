#include "remote/remote_path.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace tavik {
namespace {

TEST(RemotePath, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"./", "."},
      {"a\\b/c", "a\\b/c"},  // a backslash is part of a name
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRemotePath(in), want) << in;
}

TEST(RemotePath, JoinAddsOneSlashAndNothingElse) {
  const std::array<const char*, 3> cases[] = {
      {"/", "x", "/x"},      {"/a", "x", "/a/x"}, {"/a/", "x", "/a/x"},
      {"rel", "x", "rel/x"}, {"", "x", "/x"},     {"/a//./", "x", "/a//./x"},
  };
  for (const auto& [parent, name, want] : cases) {
    EXPECT_EQ(joinRemotePath(parent, name), want) << parent << " + " << name;
  }
}

TEST(RemotePath, CleanJoin) {
  const std::array<const char*, 3> cases[] = {
      {"/a/b", "c", "/a/b/c"}, {"a//b/", "c", "a/b/c"}, {"/a/./b", "..", "/a"}, {"/", "..", "/"},
      {"a", "../..", ".."},    {"", "x", "x"},          {".", "x", "x"},        {"", "", "."},
  };
  for (const auto& [dir, name, want] : cases) {
    EXPECT_EQ(cleanJoinRemotePath(dir, name), want) << dir << " + " << name;
  }
}

TEST(RemotePath, ParentIsCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a", "/"},      {"a", "."},          {"a/b", "a"},
      {"/a//b", "/a"},    {"/a/./b", "/a"}, {"/a/../b", "/"},    {"a/../b", "."},
      {"../x", ".."},     {"//a", "/"},     {"/a/b/../c", "/a"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(remoteParent(path), parent) << path;
}

TEST(RemotePath, ChildNames) {
  for (std::string_view name : {"a", "a b", ".a", "..a", "a..", "...", "caf\u00e9", "a:b"}) {
    EXPECT_TRUE(isChildName(name)) << name;
  }
  for (std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."),
        std::string_view("../x"), std::string_view("a/b"), std::string_view("/"),
        std::string_view("..\\x"), std::string_view("a\\"), std::string_view("x\0", 2),
        std::string_view("\0", 1)}) {
    EXPECT_FALSE(isChildName(name)) << name;
  }
}

TEST(RemotePath, TrimTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/", "/a/b"}, {"/a//", "/a"}, {"/", ""},         {"///", ""},
      {"", ""},          {"a", "a"},     {"/a/./", "/a/."},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(trimTrailingSlashes(path), want) << path;
}

}  // namespace
}  // namespace tavik
