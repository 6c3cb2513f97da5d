// The two walks over a server's folder tree that every backend needs: making a folder
// with its missing parents, and removing a folder with everything in it. Each is
// written once here, over the steps a backend takes on one path (treeSteps); what a
// protocol needs of its own (FTP's CWD probe, SFTP's fallback from file to folder
// removal) stays inside its steps.
//
// Thread-safety: a walk runs on its caller's thread, over steps that nothing else
// uses meanwhile.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/backend.h"

namespace tavik {

// Missing ancestor levels that makeFolders creates at the most before it gives up.
inline constexpr int kMakeFolderLevels = 32;
// The deepest sub-folder level that removeTree enters (the removed folder is level 0).
inline constexpr int kRemoveTreeDepth = 64;

// What a probe finds at a path.
enum class pathKind { folder, notFolder, unknown };

// The commands of one backend on one path, as the walks use them. Paths are server
// paths (remote_path.h), handed over as the walks form them.
class treeSteps {
 public:
  virtual ~treeSteps() = default;

  // Creates the one folder `path`; its parent is expected to exist.
  virtual status makeFolder(const std::string& path) = 0;
  // What is at `path` after makeFolder failed there: a folder (made meanwhile, or
  // there all along), something else, or unknown when the backend cannot tell.
  virtual pathKind probe(const std::string& path) = 0;
  // Whether making the parents first may help after makeFolder failed with `err`
  // (false for a refusal that says the path itself is the trouble).
  virtual bool parentsMayHelp(const error& err) = 0;

  // The entries of a folder that is being removed, in the server's order, with their
  // names as the server gave them: the walk decides which it can act on. A folder
  // the server calls missing may give no entries; its removal then reports the
  // server's answer.
  virtual result<std::vector<entry>> listFolder(const std::string& path) = 0;
  // The path of the entry `name` listed in `folder`.
  virtual std::string childPath(const std::string& folder, const std::string& name) = 0;
  // Deletes a file or link: anything listFolder gives that is not a folder to enter.
  virtual status removeFile(const std::string& path) = 0;
  // Deletes the folder, which is empty by then.
  virtual status removeFolder(const std::string& path) = 0;
};

// Makes the folder `path` and any missing parents; an existing folder is success, so
// is a path of slashes only (the root). Trailing slashes are dropped. Each folder is
// tried first and its parent only after that failed (one command when the parent
// exists); up to kMakeFolderLevels missing ancestors are made. Something other than a
// folder in the way fails with "mkdir <path>: not a directory"; otherwise a failure
// is that of makeFolder.
status makeFolders(treeSteps& steps, const std::string& path);

// Success unless `path` names the server's root or the folder the connection is in
// however it is spelled: whatever cleans to "/" ("//", "/.", "/a/..") or to "." (the
// empty path, "./", "a/.."). Nobody means to empty either. The refusal is the
// "generic" opError "The helper does not remove the root folder.".
status checkTreeRemoval(const std::string& path);

// Removes the folder `path` (trailing slashes dropped) with everything in it, depth
// first: files and links by removeFile, folders by entering them, then the folder
// itself. Refuses what checkTreeRemoval refuses. Acts only inside the tree: the
// entries "." and ".." are passed over, and a folder that lists any other name that
// isChildName refuses stops the walk before anything in that folder is removed, with
// a "generic" opError that quotes the name and the folder. A folder deeper than
// kRemoveTreeDepth stops the walk with "the folder is nested too deeply"; the end of
// ctx stops it before the next entry with ctx's error; any failing step stops it with
// that step's error. What was removed until then stays removed.
status removeTree(const contextPtr& ctx, treeSteps& steps, const std::string& path);

}  // namespace tavik
