// The console and message boxes on Windows. The program is a GUI program: it has no
// console of its own and borrows its parent's when a command runs from one.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "os/wide_windows.h"
#include "setup/ui.h"

namespace tavik {

namespace {

bool leadsSomewhere(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// AttachConsole(ATTACH_PARENT_PROCESS), looked up at the moment of use in the
// kernel32.dll of the system folder only, so that no DLL planted beside the program
// or in the current folder can stand in for it.
bool attachParentConsole() {
  HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (kernel == nullptr) return false;
  using attachFunc = BOOL(WINAPI*)(DWORD);
  auto attach = reinterpret_cast<attachFunc>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "AttachConsole")));
  const bool attached = attach != nullptr && attach(ATTACH_PARENT_PROCESS) != 0;
  FreeLibrary(kernel);
  return attached;
}

// Points the C runtime's stdout and stderr at the handle as well, since say()
// writes through them.
void bindRuntimeStreams(HANDLE console) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_BINARY);
  if (fd < 0) return;
  _dup2(fd, _fileno(stdout));
  _dup2(fd, _fileno(stderr));
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Lines go out as written: one line feed, no carriage return added by text mode.
void binaryRuntimeStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace

bool attachConsole() {
  if (leadsSomewhere(GetStdHandle(STD_OUTPUT_HANDLE))) {
    binaryRuntimeStreams();
    return true;
  }
  if (!attachParentConsole()) return false;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return false;
  SetStdHandle(STD_OUTPUT_HANDLE, console);
  SetStdHandle(STD_ERROR_HANDLE, console);
  bindRuntimeStreams(console);
  binaryRuntimeStreams();
  return true;
}

void showMessage(const std::string& title, const std::string& text, bool error) {
  MessageBoxW(nullptr, windows::widen(text).c_str(), windows::widen(title).c_str(),
              MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace tavik
