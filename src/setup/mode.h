// Mode selection: host mode, the interactive setup, or a console command.
#pragma once

namespace tavik {

// Called by main with the raw process arguments; returns the exit code.
int runMain(int argc, char** argv);

}  // namespace tavik
