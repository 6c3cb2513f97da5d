// The one translation of the system's error numbers into the program's errors, for
// every layer: errno values on POSIX; on Windows the codes of GetLastError(), of the
// registry calls and of WSAGetLastError(), which share one number space. One
// implementation per system (system_error_posix.cc, system_error_windows.cc).
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

// The kind that error classification needs: kNotFound, kPermission,
// kConnectionRefused, kConnectionReset, kBrokenPipe or kTimeout; kPlain for the rest.
errorKind systemErrorKind(int code);

// The system's description of `code`. POSIX: in lower case, like the program's own
// texts ("no such file or directory"). Windows: the system's English sentence
// ("Access is denied."), fixed for the conditions users meet most; "Windows error
// <n>" when the system has none.
std::string systemErrorText(int code);

// prefix + systemErrorText(code), of kind systemErrorKind(code).
error systemError(std::string_view prefix, int code);

// "<op> <path>: <text>" (without the path when it is empty), of the code's kind.
error pathError(std::string_view op, std::string_view path, int code);

}  // namespace tavik
