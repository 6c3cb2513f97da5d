#include "setup/mode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/protocol.h"
#include "host/server.h"
#ifdef HELPER_NETWORK
#include "ftp/ftp_backend.h"
#include "sftp/sftp_backend.h"
#endif
#include "setup/install.h"
#include "setup/setup.h"
#include "setup/status_report.h"
#include "setup/ui.h"

namespace tavik {
namespace {

constexpr std::string_view kUsage =
    "Quillmere helper\n"
    "\n"
    "  tavik-files-helper install [--extension-id ID] [--reset-extensions] [--dir FOLDER] "
    "[--no-copy] [--quiet]\n"
    "  tavik-files-helper uninstall [--dir FOLDER] [--quiet]\n"
    "  tavik-files-helper status\n"
    "  tavik-files-helper version\n"
    "\n"
    "With no arguments the helper installs itself for the current user.\n"
    "\"install --extension-id ID\" lets one more copy of the extension (for example one "
    "loaded from a folder) use the helper;\n"
    "the addresses of an earlier setup are kept unless you add --reset-extensions.\n"
    "\"status\" shows what is installed and which extensions may use it.\n";

constexpr int kExitUsage = 2;
constexpr int kExitReadError = 1;
constexpr int kExitCrash = 2;

using arguments = std::span<const std::string>;

bool isExtensionOrigin(std::string_view arg) {
  return arg.starts_with("chrome-extension://") || arg.starts_with("moz-extension://");
}

// Firefox starts a host with its manifest's path and the calling add-on's ID, and
// nothing else.
bool isFirefoxStart(const std::vector<std::string>& args, bool windowsStyle) {
  return args.size() == 2 && args[0].ends_with(".json") &&
         sysfs::isAbsoluteLocalPath(args[0], windowsStyle) && isAddOnID(args[1]);
}

int usageError() {
  say(std::string(kUsage), true, false);
  return kExitUsage;
}

// Host mode ends the process at once, also after a clean stop: requests that outlive
// the orderly stop, and short tasks that close a stream when a request's context
// ends, may still run, and must not meet what a normal exit tears down under them
// (static objects, the TLS library's global state). Nothing is left unwritten: every
// frame and every line on standard error is flushed as it is written.
[[noreturn]] void endProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The backends this build has; a build without them (the Windows test build) leaves
// the openers empty, and the server refuses every open of a network kind.
backendOpeners networkBackends() {
#ifdef HELPER_NETWORK
  return {.ftp = openFTP, .sftp = openSFTP};
#else
  return {};
#endif
}

[[noreturn]] void runHost() {
  std::unique_ptr<inputStream> in = standardInput();
  std::unique_ptr<outputStream> out = standardOutput();
  auto host = std::make_unique<server>(*out, networkBackends());
  try {
    if (status st = host->run(*in); !st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      endProcess(kExitReadError);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper stopped: %s\n", e.what());
    endProcess(kExitCrash);
  } catch (...) {
    std::fprintf(stderr, "helper stopped: unknown exception\n");
    endProcess(kExitCrash);
  }
  endProcess(0);
}

// A console command: the words that name it and what it does with the arguments
// after the word.
struct command {
  std::vector<std::string_view> words;
  int (*run)(arguments rest);
};

const std::vector<command>& commands() {
  static const std::vector<command> table = {
      {{"-v", "version", "--version"},
       [](arguments) {
         say(std::string(kVersion), false, false);
         return 0;
       }},
      {{"help", "-h", "--help"},
       [](arguments) {
         say(std::string(kUsage), false, false);
         return 0;
       }},
      {{"status"},
       [](arguments) {
         say(statusReport(), false, false);
         return 0;
       }},
      {{"install"},
       [](arguments rest) {
         return cmdInstall(std::vector<std::string>(rest.begin(), rest.end()));
       }},
      {{"uninstall"},
       [](arguments rest) {
         return cmdUninstall(std::vector<std::string>(rest.begin(), rest.end()));
       }},
  };
  return table;
}

int runCommand(const std::string& word, arguments rest) {
  for (const command& c : commands()) {
    for (std::string_view w : c.words) {
      if (w == word) return c.run(rest);
    }
  }
  return usageError();
}

int run(const std::vector<std::string>& args) {
  const helperMode selected = selectMode(args);
  if (selected == helperMode::host) runHost();
  if (selected == helperMode::setup) return runSetup();
  setHasConsole(attachConsole());
  return runCommand(args[0], arguments(args).subspan(1));
}

}  // namespace

helperMode selectMode(const std::vector<std::string>& args, bool windowsStyle) {
  if (args.empty()) return helperMode::setup;
  if (isExtensionOrigin(args[0]) || isFirefoxStart(args, windowsStyle)) return helperMode::host;
  return helperMode::command;
}

int runMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return run(args);
}

}  // namespace tavik
