// The Winsock error numbers (WSAE...) come with <windows.h>, from <winerror.h>.
#include <windows.h>

#include <memory>

#include "os/system_error.h"
#include "os/wide_windows.h"

namespace tavik {
namespace {

// Buffers that the system allocated for us with LocalAlloc.
struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

// The system's sentence in `language` (0: the user's), without the line break at its
// end; empty when it has none.
std::string formatMessage(DWORD code, DWORD language) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::unique_ptr<wchar_t, localFree> owned(buf);
  if (n == 0 || buf == nullptr) return {};
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return windows::narrow(text);
}

}  // namespace

errorKind systemErrorKind(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case WSAEACCES:
      return errorKind::kPermission;
    case WSAECONNREFUSED:
      return errorKind::kConnectionRefused;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return errorKind::kConnectionReset;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN:
      return errorKind::kBrokenPipe;
    case WSAETIMEDOUT:
      return errorKind::kTimeout;
    default:
      return errorKind::kPlain;
  }
}

std::string systemErrorText(int code) {
  // The sentences of the conditions users meet most, fixed: the messages the user
  // sees quote them (a lost connection), and should read alike on a Windows in
  // another language.
  switch (code) {
    case WSAECONNREFUSED:
      return "No connection could be made because the target machine actively refused it.";
    case WSAECONNRESET:
      return "An existing connection was forcibly closed by the remote host.";
    case WSAECONNABORTED:
      return "An established connection was aborted by the software in your host machine.";
    case WSAETIMEDOUT:
      return "A connection attempt failed because the connected party did not properly respond "
             "after a period of time, or established connection failed because connected host "
             "has failed to respond.";
    case WSAENETUNREACH:
      return "A socket operation was attempted to an unreachable network.";
    case WSAEHOSTUNREACH:
      return "A socket operation was attempted to an unreachable host.";
    default:
      break;
  }
  const DWORD number = static_cast<DWORD>(code);
  std::string text = formatMessage(number, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessage(number, 0);
  if (text.empty()) text = "Windows error " + std::to_string(number);
  return text;
}

}  // namespace tavik
