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

std::vector<std::string> commandLineArguments() {
  int argc = 0;
  std::unique_ptr<LPWSTR, localFree> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
  std::vector<std::string> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv.get()[i]));
  return out;
}

}  // namespace tavik::windows
