#include "os/wide_windows.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <memory>

namespace tavik::windows {

namespace {

// Buffers that the system allocated for us with LocalAlloc.
struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string errorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::unique_ptr<wchar_t, localFree> owned(buf);
  if (n == 0 || buf == nullptr) return "Windows error " + std::to_string(code);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  return narrow(text);
}

namespace {

errorKind kindOf(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return errorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return errorKind::kPermission;
    default:
      return errorKind::kPlain;
  }
}

}  // namespace

error systemError(std::string_view op, std::string_view path, std::uint32_t code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": " + errorText(code);
  return error(kindOf(code), std::move(text));
}

std::vector<std::string> commandLineArguments() {
  int argc = 0;
  std::unique_ptr<LPWSTR, localFree> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv.get()[i]));
  return out;
}

}  // namespace tavik::windows
