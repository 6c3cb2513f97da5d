#include "os/environment.h"

#include <cctype>

#include "base/utf8.h"
#include "os/sysfs.h"

namespace tavik {
namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string expandVariables(const std::string& s) {
  auto value = [](const std::string& name) { return environmentVariable(name).value_or(""); };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '{') {
      const auto close = s.find('}', i + 2);
      if (close != std::string::npos && close > i + 2) {
        out += value(s.substr(i + 2, close - i - 2));
        i = close;
        continue;
      }
    } else if (isNameChar(s[i + 1])) {
      std::size_t end = i + 1;
      while (end < s.size() && isNameChar(s[end])) ++end;
      out += value(s.substr(i + 1, end - i - 1));
      i = end - 1;
      continue;
    }
    out += '$';  // not followed by a name: stays as typed
  }
  return out;
}

}  // namespace

std::string expandUserPath(const std::string& typed) {
  const std::string p(utf8::trimSpace(typed));
  const bool tilde = p == "~" || p.starts_with("~/") || p.starts_with("~\\");
  if (tilde) {
    if (auto home = homeFolder()) return sysfs::cleanLocalPath(*home + "/" + p.substr(1));
  }
  return expandVariables(p);
}

}  // namespace tavik
