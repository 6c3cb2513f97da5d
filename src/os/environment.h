// The process's environment, read the same way on every system: values are UTF-8
// (on Windows they are read as UTF-16 and converted, so that a profile folder with
// non-ASCII letters comes out right). One implementation per system
// (environment_posix.cc, environment_windows.cc); what is built on them alone is
// portable (environment.cc).
//
// Thread-safety: any thread, as long as nothing changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tavik {

// The value of the environment variable `name`; none when it is unset or empty.
std::optional<std::string> environmentVariable(const std::string& name);

// The user's home folder: $HOME on POSIX, %USERPROFILE% on Windows. Fails with
// "$HOME is not defined" (or "%USERPROFILE% is not defined") when it is unset or
// empty.
result<std::string> homeFolder();

// The path to open for a path the user typed, trimmed: "~", "~/..." and "~\..." below
// the user's home folder when it is known (cleaned, as sysfs::cleanLocalPath does);
// any other path with $NAME and ${NAME} replaced by the environment's values (empty
// when unset). "%NAME%" and "~user" are left alone.
std::string expandUserPath(const std::string& typed);

}  // namespace tavik
