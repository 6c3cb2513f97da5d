#include <cerrno>
#include <cstring>

#include "os/system_error.h"

namespace tavik {

errorKind systemErrorKind(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return errorKind::kNotFound;
    case EACCES:
    case EPERM:
      return errorKind::kPermission;
    case ECONNREFUSED:
      return errorKind::kConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED:
      return errorKind::kConnectionReset;
    case EPIPE:
      return errorKind::kBrokenPipe;
    case ETIMEDOUT:
      return errorKind::kTimeout;
    default:
      return errorKind::kPlain;
  }
}

std::string systemErrorText(int code) {
  // The same words for the user whatever the C library calls it.
  if (code == ECONNRESET) return "connection reset by peer";
  char buf[256];
  std::string text = strerror_r(code, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace tavik
