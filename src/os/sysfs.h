// What the setup side needs from the operating system: the program's own file, files
// and folders, and the per-user store in which browsers look for native-messaging
// hosts. One implementation per system (sysfs_posix.cc, sysfs_windows.cc); the path
// arithmetic and what is built on File alone (sysfs.cc) are portable.
//
// The store: on Windows it is the registry below HKEY_CURRENT_USER, a key's "default
// value" being the manifest's path. On Linux a key is a symbolic link below the
// user's configuration folder ($XDG_CONFIG_HOME, else ~/.config) or below the home
// folder itself, and its value is the link's target; a missing link is a missing key.
//
// Paths are UTF-8 strings on every system. Errors carry the system condition
// (kNotFound, kPermission, ...) and read "<op> <path>: <reason>".
//
// Thread-safety: the functions keep no state; the setup side calls them from its one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::sysfs {

// ---- The system the program was built for ----
// Defined by each system's file, so that no layer above needs to ask the compiler.

// True in the Windows build.
extern const bool kWindows;
// The ending of an executable's file name: ".exe" on Windows, "" elsewhere.
extern const std::string_view kExecutableSuffix;
// The operating system and processor in their usual short forms ("windows",
// "linux"; "amd64", "arm64", "386").
std::string_view systemName();
std::string_view processorName();

// ---- Paths of this machine's files (portable; a server's paths are remote_path.h's) ----

// The shortest path that names the same file by pure lexical processing: separators
// made uniform and single, "." and ".." resolved, no trailing separator; "." for an
// empty result. With windowsStyle, "/" and "\" both separate, "\" is written, and a
// drive ("C:") or UNC ("\\host\share") volume is kept in front.
std::string cleanLocalPath(std::string_view path, bool windowsStyle = kWindows);
// dir and name joined with this system's separator and cleaned; an empty dir
// gives the cleaned name.
std::string joinLocalPath(std::string_view dir, std::string_view name);
// The last element of a path ("" for an empty one).
std::string baseName(std::string_view path);
// Whether `path` names a file without reference to a current folder: it begins with
// "/" (POSIX), or with a drive and a separator ("C:\", "C:/") or a UNC volume
// ("\\host\share") in windowsStyle.
bool isAbsoluteLocalPath(std::string_view path, bool windowsStyle = kWindows);

// ---- The program itself ----

// The path of the running executable as the system reports it (links not
// resolved where the system keeps them apart).
result<std::string> executablePath();
// `path` with every symbolic link resolved; fails when a component is missing or a
// link cannot be read.
result<std::string> resolveLinks(const std::string& path);

// ---- Files and folders ----

// An open file that closes itself. Move-only.
class file {
 public:
  // Opens a regular file; anything else (a folder, a pipe, a device) fails at once.
  static result<file> openForReading(const std::string& path);
  // Creates or truncates `path` for writing; `mode` is the POSIX permission bits
  // (ignored on Windows).
  static result<file> create(const std::string& path, unsigned mode);

  file(file&& other) noexcept;
  file& operator=(file&& other) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  ~file();

  // A count > 0, endOfStreamError() at the end, or the failure.
  result<std::size_t> read(std::span<std::byte> buf);
  // Writes every byte or fails.
  status writeAll(std::span<const std::byte> data);
  // Closes once; the error of a close that fails (buffers that could not be
  // flushed). Later calls succeed without doing anything.
  status close();

 private:
  file(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::string path_;
};

// Whether the file system can tell anything about `path` (a stat that succeeds).
bool exists(const std::string& path);
// True when both paths name the same existing file (the system's file identity, not
// the names); false when either cannot be queried.
bool sameFile(const std::string& a, const std::string& b);
// The whole content of a file, or its first `limit` bytes when it is longer.
result<std::string> readFile(const std::string& path,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());
// Creates or truncates `path` and writes `data` into it.
status writeFile(const std::string& path, std::string_view data, unsigned mode);
// Makes `path` and every missing parent; an existing folder is fine.
status makeDirs(const std::string& path, unsigned mode);
// Renames `from` to `to`, replacing a file at `to` (fails on Windows when `to` is a
// running program).
status renameReplacing(const std::string& from, const std::string& to);
// Deletes a file; kNotFound when there is none.
status removeFile(const std::string& path);
// Deletes a folder, which must be empty.
status removeDir(const std::string& path);
// The folders of `path`, itself included, that do not exist yet, outermost first,
// each cleaned (cleanLocalPath): what makeDirs(path) would make now.
std::vector<std::string> missingFolders(const std::string& path);
// The size of a file in bytes.
result<std::uint64_t> fileSize(const std::string& path);
// The names in a folder, without "." and "..".
result<std::vector<std::string>> listDir(const std::string& path);

// ---- Where things go ----

// The per-user data folder below which the helper installs: LOCALAPPDATA, else the
// profile folder + AppData\Local (Windows); XDG_DATA_HOME, else ~/.local/share
// (Linux). Fails when neither the variable nor the home folder is known.
result<std::string> userDataDir();

// ---- The browsers' host store ----

// The folder below which a Linux key lies: the Chromium family looks below the
// configuration folder, Firefox below the home folder whatever $XDG_CONFIG_HOME says.
// The registry has one root, HKEY_CURRENT_USER, and Windows ignores this.
enum class keyBase { configFolder, homeFolder };

// A key of the store: a registry path below HKEY_CURRENT_USER, or a path below its
// base folder on Linux.
struct storeKey {
  std::string path;
  keyBase base = keyBase::configFolder;

  bool operator==(const storeKey&) const = default;
};

// Creates the key (and every missing parent) and sets its value to `value`
// (registry: KEY_SET_VALUE only, a REG_SZ default value).
status writeHostKey(const storeKey& key, const std::string& value);
// Deletes this key only; kNotFound when it does not exist.
status deleteHostKey(const storeKey& key);
// The key's value as stored; none when the key is missing or holds no text value
// (registry: KEY_QUERY_VALUE only, REG_SZ or REG_EXPAND_SZ without expansion).
std::optional<std::string> readHostKey(const storeKey& key);

// What holds a key: the registry keys above it (Windows, paths below
// HKEY_CURRENT_USER), or the folders above the link (Linux, full paths).
// The holders of `key` that do not exist yet, outermost first: what writeHostKey
// would make besides the key itself.
std::vector<std::string> missingKeyHolders(const storeKey& key);
// Removes one holder if it holds nothing (a registry key without subkeys or values,
// an empty folder); fails and leaves it otherwise.
status removeEmptyKeyHolder(const std::string& holder);

// ---- The system's list of installed programs ----
// Windows lists a program that a user installed for themselves under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall\<name>, and
// Settings (Apps) and the Control Panel offer its removal from there. Linux has no
// such list: writing does nothing there and nothing is ever listed.

struct programEntry {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string InstallLocation;
  std::string DisplayIcon;           // the executable, whose icon the list shows
  std::string UninstallString;       // the command line that removes the program
  std::string QuietUninstallString;  // the same without a message at the end
  std::uint32_t EstimatedSizeKiB = 0;
};

// The entry's key (Windows).
storeKey programEntryKey(std::string_view name);
// Writes the entry afresh, replacing an earlier one whole, with NoModify and NoRepair
// set to 1 (the list then offers neither). Fails with the system's error.
status writeProgramEntry(std::string_view name, const programEntry& entry);
// Deletes the entry; kNotFound when there is none.
status deleteProgramEntry(std::string_view name);
// The entry's UninstallString; none when the program is not listed.
std::optional<std::string> programEntryUninstallString(std::string_view name);

}  // namespace tavik::sysfs
