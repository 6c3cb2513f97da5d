// The setup commands: the interactive setup of a double-click, and the install and
// uninstall commands of a console with their options. The work itself is install()
// and uninstall() (install.h); this unit parses the options and reports the outcome
// through say() and showMessage() (ui.h).
//
// Thread-safety: setup side only, the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "setup/install.h"

namespace tavik {

// The value of a repeatable, comma-separated option: each use adds its pieces.
struct listFlag {
  std::vector<std::string> values;

  // Splits `text` at every ",", trims white space from each piece and appends the
  // pieces that are not empty. Validates nothing; never fails.
  status add(std::string_view text);
  // The entries joined with ",".
  std::string text() const;
};

// Installs with the defaults and says in a message box that it worked, or why not.
// Returns the exit code: 0, or 1 when the install failed.
int runSetup();

// The install and uninstall commands, given the arguments after their word.
// Exit code: 0 success, 1 the work failed, 2 the options were not understood (or
// help was asked for).
int cmdInstall(const std::vector<std::string>& args);
int cmdUninstall(const std::vector<std::string>& args);

// The text of a successful install command (no line feed after its last line).
std::string installedText(const installResult& result);

// The text of the interactive setup's message box after a successful install.
std::string setupDoneText(const installResult& result);

}  // namespace tavik
