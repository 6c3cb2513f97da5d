// Mode selection: host mode, the interactive setup, or a console command.
#pragma once

#include <string>
#include <vector>

#include "os/sysfs.h"

namespace tavik {

enum class helperMode { host, setup, command };

// The mode that the arguments (without the program name) select. Host mode: a first
// argument that begins with "chrome-extension://" or "moz-extension://" (what follows
// it, such as Chrome's "--parent-window=N" on Windows, is ignored), or exactly the two
// arguments Firefox passes: the absolute path of a ".json" manifest (windowsStyle:
// a drive or UNC path) and an add-on ID. The setup: no arguments. Anything else is a
// console command word, known or not.
helperMode selectMode(const std::vector<std::string>& args, bool windowsStyle = sysfs::kWindows);

// Called by main with the raw process arguments; returns the exit code.
int runMain(int argc, char** argv);

}  // namespace tavik
