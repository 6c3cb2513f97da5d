// Installation and browser registration: the host name, the manifest that tells a
// browser which program to start and which extensions may start it, the table of
// supported browsers, and the install and uninstall of the program for the current
// user. The system-specific parts (files, the registry or the links that browsers
// read) come from sysfs.h.
//
// Thread-safety: everything here runs on the setup side's one thread; the
// functions keep no state of their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik {

inline constexpr std::string_view hostName = "com.tavik.quillmere_helper";
inline constexpr std::string_view manifestFileName = "com.tavik.quillmere_helper.json";
inline constexpr std::string_view manifestDescription =
    "Quillmere helper: FTP, FTPS and SFTP for the Quillmere extension";
// The installed executable's name in the install folder: the program's name with the
// system's executable ending.
std::string exeName();

// One supported browser. keyPath is its registry key below HKEY_CURRENT_USER
// (Windows); configDir is its folder below the user's configuration folder (Linux),
// in which the registration is NativeMessagingHosts/<manifestFileName>.
struct browser {
  std::string_view displayName;
  std::string_view keyPath;
  std::string_view configDir;
};

// Google Chrome, Microsoft Edge, Brave, Chromium: every operation walks them in
// this order, and every list shown to the user follows it.
extern const std::vector<browser> browsers;

// The built-in extension addresses (the published extension): always allowed and
// listed first.
extern const std::vector<std::string> webStoreIDs;

// Where this system keeps a browser's registration: the row's registry path, or
// its link below the configuration folder.
std::string hostKey(const browser& b);

// Whether `id` is an extension address: exactly 32 bytes, each a letter a to p.
bool isExtensionID(std::string_view id);
bool isWebStoreID(std::string_view id);

// The address inside "chrome-extension://" + address + "/" and whether it is a
// valid one. The id is empty unless the origin has that prefix and the final "/".
std::pair<std::string, bool> idFromOrigin(std::string_view origin);

// webStoreIDs followed by `extra`, each entry trimmed of white space, empty and
// repeated entries dropped, in the order of first appearance. Validates nothing.
std::vector<std::string> allowedIDs(const std::vector<std::string>& extra);

// The manifest's bytes: a pretty-printed JSON object with allowed_origins,
// description, name, path and type, in that order, two blanks of indentation, no
// line feed after the closing brace, HTML-safe string escapes.
result<std::string> buildManifest(const std::string& exePath,
                                  const std::vector<std::string>& extra);

// A manifest as read back. Member names match without regard to case; others are
// ignored; missing members stay empty.
struct registrationFile {
  std::string Name;
  std::string Path;
  std::string entryType;
  std::vector<std::string> AllowedOrigins;
};

// The manifest at `path`; the read error, or the JSON reader's error, unchanged.
result<registrationFile> readRegistration(const std::string& path);
// The valid addresses allowed by the manifest at `path`, in file order (duplicates
// kept); empty when it cannot be read or parsed.
std::vector<std::string> earlierExtensionIDs(const std::string& path);

// One browser registered now, with the manifest path as stored.
struct registration {
  std::string Browser;
  std::string Manifest;
};

// Registers `manifestPath` for every browser in table order. Returns the display
// names registered; on failure, the names registered before the failing browser and
// "the registration for %s failed: %w" (earlier browsers are not rolled back).
std::pair<std::vector<std::string>, status> registerHost(const std::string& manifestPath,
                                                         const std::string& manifest);
// Removes the registration from every browser; an absent one counts as removed.
// Stops at the first other failure: "the registration for %s could not be removed: %w".
status unregisterHost();
// The browsers registered now, in table order; never fails (unreadable ones are
// left out).
std::vector<registration> registrations();

// ---- Install and uninstall ----

struct setupOptions {
  std::vector<std::string> extensionIDs;  // extra extension addresses to allow
  bool resetExtensions = false;           // forget the extra addresses of an earlier setup
  std::string dir;                        // install folder; empty: the default
  bool noCopy = false;                    // register the program where it is
};

struct installResult {
  std::string Dir;                      // the install folder used
  std::string Exe;                      // the executable the manifest names
  std::string Manifest;                 // the manifest written
  std::vector<std::string> Registered;  // display names, table order
  std::vector<std::string> Extensions;  // allowed addresses, built-in first
};

// The per-user data folder + Tavik/QuillmereHelper, normalised; fails when the data
// folder cannot be worked out.
result<std::string> defaultInstallDir();

// Copies `source` to `target` through target + ".new" and a replacing rename. When
// the target cannot be replaced (a running program on Windows) it is moved aside
// under target + ".old-<nanoseconds>" first; on failure the previous target is in
// place and no temporary file is left.
status copyFile(const std::string& source, const std::string& target);

// Removes this program's moved-aside copies (names that begin with exeName() +
// ".old-") from `dir`; failures are ignored: a copy that still runs stays.
void cleanOld(const std::string& dir);

// Validates the extra addresses, copies the program into the install folder (unless
// noCopy, or it already runs from there), writes the manifest and registers it for
// every browser. Nothing is touched when an address is invalid or the program's own
// path cannot be resolved.
result<installResult> install(const setupOptions& opts);

// Unregisters every browser, then removes the manifest, the executable (moving it
// aside when it cannot be deleted), the leftovers and the folder when it is empty.
// Only a failed unregistration (or an unknown default folder) is an error.
status uninstall(const setupOptions& opts);

}  // namespace tavik
