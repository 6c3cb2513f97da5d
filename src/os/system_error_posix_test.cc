#include <gtest/gtest.h>

#include <cerrno>

#include "os/system_error.h"

namespace tavik {
namespace {

TEST(SystemError, KindAndTextOfEachCondition) {
  struct {
    int code;
    errorKind kind;
    const char* text;
  } cases[] = {
      {ENOENT, errorKind::kNotFound, "no such file or directory"},
      {ENOTDIR, errorKind::kNotFound, "not a directory"},
      {EACCES, errorKind::kPermission, "permission denied"},
      {EPERM, errorKind::kPermission, "operation not permitted"},
      {ECONNREFUSED, errorKind::kConnectionRefused, "connection refused"},
      {ECONNRESET, errorKind::kConnectionReset, "connection reset by peer"},
      {ECONNABORTED, errorKind::kConnectionReset, "software caused connection abort"},
      {EPIPE, errorKind::kBrokenPipe, "broken pipe"},
      {ETIMEDOUT, errorKind::kTimeout, "connection timed out"},
      {EEXIST, errorKind::kPlain, "file exists"},
  };
  for (const auto& c : cases) {
    const error err = systemError("read x: ", c.code);
    EXPECT_EQ(err.kind(), c.kind) << c.text;
    EXPECT_EQ(err.text(), std::string("read x: ") + c.text);
  }
}

TEST(SystemError, PathErrorNamesTheOperationAndThePath) {
  EXPECT_EQ(pathError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(pathError("readlink", "", EACCES).text(), "readlink: permission denied");
  EXPECT_EQ(pathError("open", "/x", EACCES).kind(), errorKind::kPermission);
}

}  // namespace
}  // namespace tavik
