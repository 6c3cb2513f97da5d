// Test tool, Windows only: runs a command line as Settings runs an entry's uninstall
// command, from a process that has no console and hands the child no standard
// handles, waits for it and exits with its exit code.
//
// Usage: no_console_run.exe "<program>" <arguments...>   (one command line, unsplit)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: no_console_run.exe \"<command line>\"\n", stderr);
    return 2;
  }
  std::wstring commandLine = argv[1];  // CreateProcessW may write into it
  // Without a console of its own, the child finds none to borrow either.
  FreeConsole();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // and every handle left null
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    return 3;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
