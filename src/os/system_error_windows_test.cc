#include <gtest/gtest.h>
#include <windows.h>

#include "os/system_error.h"

namespace tavik {
namespace {

TEST(SystemError, KindsOfWindowsAndWinsockCodes) {
  struct {
    int code;
    errorKind kind;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, errorKind::kNotFound},
      {ERROR_PATH_NOT_FOUND, errorKind::kNotFound},
      {ERROR_ACCESS_DENIED, errorKind::kPermission},
      {ERROR_SHARING_VIOLATION, errorKind::kPermission},
      {ERROR_BROKEN_PIPE, errorKind::kBrokenPipe},
      {WSAECONNREFUSED, errorKind::kConnectionRefused},
      {WSAECONNRESET, errorKind::kConnectionReset},
      {WSAETIMEDOUT, errorKind::kTimeout},
      {ERROR_ALREADY_EXISTS, errorKind::kPlain},
  };
  for (const auto& c : cases) EXPECT_EQ(systemErrorKind(c.code), c.kind) << c.code;
  EXPECT_EQ(systemError("read: ", WSAECONNRESET).text(),
            "read: An existing connection was forcibly closed by the remote host.");
  EXPECT_EQ(pathError("open", "C:\\x", ERROR_FILE_NOT_FOUND).text().rfind("open C:\\x: ", 0), 0u);
}

}  // namespace
}  // namespace tavik
