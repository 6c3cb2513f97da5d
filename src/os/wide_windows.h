// Windows only: the program speaks UTF-8 everywhere, Windows speaks UTF-16. These
// convert at the boundary and turn system error codes into Errors. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::windows {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The system's text for an error code, without the trailing line break
// ("Access is denied."), or "Windows error <n>" when it has none.
std::string errorText(std::uint32_t code);
// "<op> <path>: <system text>" with the kind that classification needs
// (kNotFound for a missing file or path, kPermission for access denied).
error systemError(std::string_view op, std::string_view path, std::uint32_t code);

// The process's arguments as the system's command line splits them
// (CommandLineToArgvW), converted to UTF-8, program name first.
std::vector<std::string> commandLineArguments();

}  // namespace tavik::windows
