#include "os/system_error.h"

#include <utility>

namespace tavik {

error systemError(std::string_view prefix, int code) {
  std::string text(prefix);
  text += systemErrorText(code);
  return error(systemErrorKind(code), std::move(text));
}

error pathError(std::string_view op, std::string_view path, int code) {
  std::string prefix(op);
  if (!path.empty()) {
    prefix += ' ';
    prefix += path;
  }
  prefix += ": ";
  return systemError(prefix, code);
}

}  // namespace tavik
