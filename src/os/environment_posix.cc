#include <cstdlib>

#include "os/environment.h"

namespace tavik {

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

result<std::string> homeFolder() {
  auto home = environmentVariable("HOME");
  if (!home) return fail("$HOME is not defined");
  return *home;
}

}  // namespace tavik
