#include "remote/tree_walk.h"

#include "remote/remote_path.h"

namespace tavik {
namespace {

status foundThere(const std::string& path, pathKind there) {
  if (there == pathKind::folder) return {};
  return fail("mkdir " + path + ": not a directory");
}

status makeWithParents(treeSteps& steps, const std::string& path, int level) {
  const std::string p = trimTrailingSlashes(path);
  if (p.empty()) return {};  // the root is always there
  status made = steps.makeFolder(p);
  if (made) return {};
  if (pathKind there = steps.probe(p); there != pathKind::unknown) return foundThere(p, there);
  if (!steps.parentsMayHelp(made.error())) return made;
  const std::string parent = remoteParent(p);
  if (level >= kMakeFolderLevels || parent == "/" || parent == "." || parent == p) return made;
  if (status up = makeWithParents(steps, parent, level + 1); !up) return up;
  made = steps.makeFolder(p);
  if (made) return {};
  // Another request may have made the same folder meanwhile.
  if (pathKind there = steps.probe(p); there != pathKind::unknown) return foundThere(p, there);
  return made;
}

status removeBelow(const contextPtr& ctx, treeSteps& steps, const std::string& folder, int depth) {
  if (depth > kRemoveTreeDepth) return fail("the folder is nested too deeply");
  auto entries = steps.listFolder(folder);
  if (!entries) return fail(entries.error());
  for (const entry& e : *entries) {
    if (auto err = ctx->err()) return fail(*err);
    const std::string child = steps.childPath(folder, e.Name);
    status st =
        e.Dir && !e.Link ? removeBelow(ctx, steps, child, depth + 1) : steps.removeFile(child);
    if (!st) return st;
  }
  return steps.removeFolder(folder);
}

}  // namespace

status makeFolders(treeSteps& steps, const std::string& path) {
  return makeWithParents(steps, path, 0);
}

status checkTreeRemoval(const std::string& path) {
  if (!trimTrailingSlashes(path).empty()) return {};
  return fail(opError("generic", "The helper does not remove the root folder."));
}

status removeTree(const contextPtr& ctx, treeSteps& steps, const std::string& path) {
  if (status st = checkTreeRemoval(path); !st) return st;
  return removeBelow(ctx, steps, trimTrailingSlashes(path), 0);
}

}  // namespace tavik
