// Console and message boxes on Linux: standard output is always there to write to,
// and a message box is a zenity or kdialog window when a display is there.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/ui.h"

namespace tavik {
namespace {

// What exec reports when the program could not be started, by shell convention.
constexpr int kExecFailed = 127;

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The full path of an executable `program` in PATH, if there is one.
std::optional<std::string> findProgram(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The dialog program's argument vector, or none when neither is installed.
std::optional<std::vector<std::string>> dialogCommand(const std::string& title,
                                                      const std::string& text, bool error) {
  if (auto zenity = findProgram("zenity")) {
    return std::vector<std::string>{*zenity, error ? "--error" : "--info", "--no-markup",
                                    "--title=" + title, "--text=" + text};
  }
  if (auto kdialog = findProgram("kdialog")) {
    return std::vector<std::string>{*kdialog, "--title", title, error ? "--error" : "--msgbox",
                                    text};
  }
  return std::nullopt;
}

// Starts the program with its arguments (no shell sees them) and waits for it.
// False when it could not be started.
bool runAndWait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The dialog must not write into whatever our standard output is.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(kExecFailed);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return !(WIFEXITED(status) && WEXITSTATUS(status) == kExecFailed);
}

}  // namespace

bool attachConsole() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void showMessage(const std::string& title, const std::string& text, bool error) {
  if (hasDisplay()) {
    if (auto command = dialogCommand(title, text, error); command && runAndWait(*command)) return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tavik
