// Paths on a server, as FTP and SFTP servers take them: "/" separates, whatever
// system the helper runs on, and nothing is resolved against the server's file
// system. The helper's own files use sysfs's local paths instead.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavik {

// The shortest path that names the same place by lexical processing alone: doubled
// slashes and "." elements dropped, ".." resolved against the element before it (and
// dropped right under the root; kept at the front of a relative path), no trailing
// slash; "." when nothing is left.
std::string cleanRemotePath(std::string_view path);

// parent + "/" + name, or parent + name when parent already ends with "/"; nothing
// else changes.
std::string joinRemotePath(std::string_view parent, std::string_view name);

// dir + "/" + name (just name when dir is empty), cleaned.
std::string cleanJoinRemotePath(std::string_view dir, std::string_view name);

// The folder that holds `path`, cleaned: "/" for a name right under the root, "." for
// a single relative name.
std::string remoteParent(std::string_view path);

// `path` without the "/" characters at its end ("" for a path of slashes only).
std::string trimTrailingSlashes(std::string_view path);

// Whether a name that a server listed in a folder names an entry of that folder and
// nothing else once joined to the folder's path: not empty, not "." or "..", and
// without "/", a backslash (a separator to Windows servers) or NUL (which ends the
// path wherever a server passes it on as a C string).
bool isChildName(std::string_view name);

}  // namespace tavik
