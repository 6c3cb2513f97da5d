#include <windows.h>

#include "os/environment.h"
#include "os/wide_windows.h"

namespace tavik {

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wideName = windows::widen(name);
  DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
  value.resize(n);
  if (value.empty()) return std::nullopt;
  return windows::narrow(value);
}

result<std::string> homeFolder() {
  auto profile = environmentVariable("USERPROFILE");
  if (!profile) return fail("%USERPROFILE% is not defined");
  return *profile;
}

}  // namespace tavik
