#include "setup/ui.h"

#include <cstdio>
#include <string>

namespace tavik {
namespace {

bool consoleAttached = false;

void writeLine(std::FILE* stream, const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  std::fwrite(text.data(), 1, end, stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void setHasConsole(bool value) { consoleAttached = value; }

bool hasConsole() { return consoleAttached; }

void say(const std::string& text, bool error, bool quiet) {
  if (quiet && !error) return;
  if (hasConsole()) {
    writeLine(error ? stderr : stdout, text);
    return;
  }
  showMessage(kMessageTitle, text, error);
}

}  // namespace tavik
