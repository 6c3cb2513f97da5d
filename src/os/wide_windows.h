// Windows only: the program speaks UTF-8 everywhere, Windows speaks UTF-16. These
// convert at the boundary (system_error.h turns the system's error codes into
// errors). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik::windows {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring widen(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view s);

// The process's arguments as the system's command line splits them
// (CommandLineToArgvW), converted to UTF-8, program name first.
std::vector<std::string> commandLineArguments();

}  // namespace tavik::windows
