// Installation and browser registration: the host name, the manifests that tell a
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
#include "os/sysfs.h"

namespace tavik {

inline constexpr std::string_view kHostName = "com.tavik.quillmere_helper";
// The name under which every browser looks for the host (Linux: the link's name).
inline constexpr std::string_view kManifestFileName = "com.tavik.quillmere_helper.json";
// Firefox refuses a manifest with allowed_origins, Chromium one without: Firefox's
// manifest is a file of its own beside the first, under a name of its own.
inline constexpr std::string_view kFirefoxManifestFileName =
    "com.tavik.quillmere_helper.firefox.json";
// What the setup made that was not there before (folders, and the registry keys or
// folders that hold the browsers' keys), kept in the install folder, so that the
// uninstall removes exactly these again once they are empty.
inline constexpr std::string_view kSetupRecordFileName = "created-by-setup.txt";
// The name of the program's entry in the system's list of installed programs.
inline constexpr std::string_view kProgramEntryName = kHostName;
inline constexpr std::string_view kManifestDescription =
    "Quillmere helper: FTP, FTPS and SFTP for the Quillmere extension";
// The installed executable's name in the install folder: the program's name with the
// system's executable ending.
std::string exeName();

// Which of the two manifests a browser reads.
enum class manifestKind { chromium, firefox };

// One supported browser. keyPath is its registry key below HKEY_CURRENT_USER
// (Windows); linuxDir is the folder below linuxBase in which its registration is the
// link <kManifestFileName> (Linux).
struct browser {
  std::string_view displayName;
  std::string_view keyPath;
  sysfs::keyBase linuxBase;
  std::string_view linuxDir;
  manifestKind manifest;
};

// Google Chrome, Microsoft Edge, Brave, Chromium, Firefox: every operation walks them
// in this order, and every list shown to the user follows it.
extern const std::vector<browser> browsers;

// The built-in extension addresses (the published extension): always allowed and
// listed first in the Chromium manifest.
extern const std::vector<std::string> kWebStoreIDs;
// The built-in add-on IDs (the published Firefox add-on): always allowed and listed
// first in the Firefox manifest.
extern const std::vector<std::string> kFirefoxAddOnIDs;

// Where this system keeps a browser's registration: the row's registry path, or its
// link below the configuration or the home folder.
sysfs::storeKey hostKey(const browser& b);

// Whether `id` is an extension address: exactly 32 bytes, each a letter a to p.
bool isExtensionID(std::string_view id);
bool isWebStoreID(std::string_view id);
// Whether `id` is one of kWebStoreIDs or kFirefoxAddOnIDs: the published extension, not
// an extra copy.
bool isBuiltInID(std::string_view id);
// Whether `id` is an add-on ID as Firefox takes it: "name@domain" (letters, digits,
// "-", "." and "_", a domain of at least one), or a GUID in braces, without regard to
// letter case either way.
bool isAddOnID(std::string_view id);
// The label that says where an allowed address or add-on ID comes from:
// " (Chrome Web Store)", " (Firefox Add-ons)" or " (added with --extension-id)".
std::string_view sourceLabel(std::string_view id);

// The address inside "chrome-extension://" + address + "/" and whether it is a
// valid one. The id is empty unless the origin has that prefix and the final "/".
std::pair<std::string, bool> idFromOrigin(std::string_view origin);

// kWebStoreIDs (allowedIDs) or kFirefoxAddOnIDs (allowedAddOnIDs) followed by `extra`,
// each entry trimmed of white space, empty and repeated entries dropped, in the order
// of first appearance. Validates nothing.
std::vector<std::string> allowedIDs(const std::vector<std::string>& extra);
std::vector<std::string> allowedAddOnIDs(const std::vector<std::string>& extra);

// The manifests' bytes: a pretty-printed JSON object with allowed_origins (Chromium)
// or allowed_extensions (Firefox), then description, name, path and type, two blanks
// of indentation, no line feed after the closing brace, HTML-safe string escapes.
result<std::string> buildManifest(const std::string& exePath,
                                  const std::vector<std::string>& extra);
result<std::string> buildFirefoxManifest(const std::string& exePath,
                                         const std::vector<std::string>& extraAddOns);

// A manifest as read back. Member names match without regard to case; others are
// ignored; missing members stay empty.
struct registrationFile {
  std::string Name;
  std::string Path;
  std::string entryType;
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedExtensions;
};

// The manifest at `path`; the read error, or the JSON reader's error, unchanged.
result<registrationFile> readRegistration(const std::string& path);
// The valid addresses (allowed_origins) or add-on IDs (allowed_extensions) allowed by
// the manifest at `path`, in file order (duplicates kept); empty when it cannot be
// read or parsed.
std::vector<std::string> earlierExtensionIDs(const std::string& path);
std::vector<std::string> earlierAddOnIDs(const std::string& path);

// One browser registered now, with the manifest path as stored and the kind of
// manifest that browser reads.
struct registration {
  std::string browser;
  std::string manifest;
  manifestKind reader = manifestKind::chromium;
};

// The paths of the two manifests that registerHost registers.
struct manifestPaths {
  std::string chromium;
  std::string firefox;

  const std::string& of(manifestKind kind) const {
    return kind == manifestKind::firefox ? firefox : chromium;
  }
};

// Registers each browser's manifest for it, in table order. Returns the display names
// registered; on failure, the names registered before the failing browser and "the
// registration for <browser> failed: <cause>", the cause kept as the error's cause
// (earlier browsers are not rolled back).
std::pair<std::vector<std::string>, status> registerHost(const manifestPaths& manifests);
// Removes the registration from every browser; an absent one counts as removed.
// Stops at the first other failure: "the registration for <browser> could not be
// removed: <cause>", the cause kept as the error's cause.
status unregisterHost();
// The browsers registered now, in table order; never fails (unreadable ones are
// left out).
std::vector<registration> registrations();

// ---- Install and uninstall ----

struct setupOptions {
  std::vector<std::string> extensionIDs;  // extra addresses and add-on IDs to allow
  bool resetExtensions = false;           // forget the extra addresses of an earlier setup
  std::string dir;                        // install folder; empty: the default
  bool noCopy = false;                    // register the program where it is
};

struct installResult {
  std::string dir;                      // the install folder used
  std::string exe;                      // the executable the manifests name
  std::string manifest;                 // the Chromium manifest written
  std::vector<std::string> registered;  // display names, table order
  std::vector<std::string> extensions;  // allowed addresses, built-in first
  std::string firefoxManifest;          // the Firefox manifest written
  std::vector<std::string> addOns;      // allowed add-on IDs, built-in first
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

// Validates the extra addresses and add-on IDs, copies the program into the install
// folder (unless noCopy, or it already runs from there), writes both manifests (each
// extra entry in the one whose browsers can use its form), registers each browser,
// lists the program among the installed programs (replacing an earlier entry) and
// adds what it made to the setup record.
// Nothing is touched when an entry is invalid or the program's own path cannot be
// resolved.
result<installResult> install(const setupOptions& opts);

// The entry in the system's list of installed programs for a program installed as
// `exe` in `dir`; `givenDir` is the folder the install was told (empty: the default),
// which the uninstall command then names too.
sysfs::programEntry programEntryFor(const std::string& exe, const std::string& dir,
                                    const std::string& givenDir);

// Unregisters every browser and removes the program's entry from the list of
// installed programs, then removes the manifests, the executable (moving it aside
// when it cannot be deleted), the leftovers, the folder when it is empty, and what
// the setup record names once it is empty: never a folder or key that holds
// anything. Only a failed unregistration (or an unknown default folder) is an error.
status uninstall(const setupOptions& opts);

}  // namespace tavik
