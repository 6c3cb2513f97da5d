#include "remote/tree_walk.h"

#include <string_view>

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

// A name or path as an error message shows it: quoted, with control characters
// escaped, and cut after 160 bytes (never inside a character), since a server's name
// may be of any length.
std::string quotedForMessage(std::string_view text) {
  constexpr std::size_t kShown = 160;
  if (text.size() <= kShown) return quote(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return quote(text.substr(0, cut)) + "...";
}

// A server decides the names that the walk joins into paths it then deletes: one
// that is not a plain name ("../outside", "a/b", "x\0y") would aim the walk at
// another place, so the folder is left alone rather than removed around it.
status foreignName(const std::string& folder, const std::string& name) {
  return fail(opError("generic", "The server listed an entry named " + quotedForMessage(name) +
                                     " in " + quotedForMessage(folder) +
                                     ", which is not a name the helper can act on safely; the "
                                     "folder was not removed."));
}

status removeBelow(const contextPtr& ctx, treeSteps& steps, const std::string& folder, int depth) {
  if (depth > kRemoveTreeDepth) return fail("the folder is nested too deeply");
  auto entries = steps.listFolder(folder);
  if (!entries) return fail(entries.error());
  // What servers list for the folder itself and its parent.
  std::erase_if(*entries, [](const entry& e) { return e.Name == "." || e.Name == ".."; });
  for (const entry& e : *entries) {
    if (!isChildName(e.Name)) return foreignName(folder, e.Name);
  }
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
  if (const std::string clean = cleanRemotePath(path); clean != "/" && clean != ".") return {};
  return fail(opError("generic", "The helper does not remove the root folder."));
}

status removeTree(const contextPtr& ctx, treeSteps& steps, const std::string& path) {
  if (status st = checkTreeRemoval(path); !st) return st;
  return removeBelow(ctx, steps, trimTrailingSlashes(path), 0);
}

}  // namespace tavik
