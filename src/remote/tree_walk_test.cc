/*
 * Checks both folder walks against a server tree kept in memory, so that the outcome and the exact
 * order of commands can be compared. Each test fills the fake tree, runs makeFolders, removeTree
 * or checkTreeRemoval, then looks at the error, the nodes left over or the log. The fake logs a
 * step before deciding whether it succeeds, so refused attempts show up in the log too. Because
 * the log keeps growing across calls on one tree, a test that compares it uses a fresh tree or
 * clears it first.
 */
#include "remote/tree_walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "remote/remote_path.h"

namespace tavik {
namespace {

// A server's tree in memory that records every step taken on it. Folders map to
// true, files and links to false; "/" is there from the start.
class fakeTree final : public treeSteps {
 public:
  std::map<std::string, bool> nodes{{"/", true}};
  std::vector<std::string> log;
  bool probeTellsFiles = true;  // false: like FTP's CWD, only folders are seen
  bool parentsHelp = true;
  std::function<void()> onRemove;  // runs before each removal step
  // Entries a folder lists besides its nodes, as a server may invent them.
  std::map<std::string, std::vector<entry>> listedToo;

  status makeFolder(const std::string& path) override {
    log.push_back("mkdir " + path);
    auto parent = nodes.find(remoteParent(path));
    // Refuses an existing path just like a missing parent or a parent that is a file, with one
    // text for all three, so the walk has to call probe to learn that the folder is already there.
    if (nodes.contains(path) || parent == nodes.end() || !parent->second) {
      return fail("refused " + path);
    }
    nodes[path] = true;
    return {};
  }
  pathKind probe(const std::string& path) override {
    log.push_back("probe " + path);
    auto it = nodes.find(path);
    if (it == nodes.end() || (!it->second && !probeTellsFiles)) return pathKind::unknown;
    return it->second ? pathKind::folder : pathKind::notFolder;
  }
  bool parentsMayHelp(const error&) override { return parentsHelp; }
  result<std::vector<entry>> listFolder(const std::string& path) override {
    log.push_back("list " + path);
    std::vector<entry> out;
    // The map iterates in path order, which fixes the listing order that the expected logs rely
    // on. The entries are copied out, so later removals from the map don't disturb the walk's
    // loop.
    for (const auto& [p, folder] : nodes) {
      if (p != path && remoteParent(p) == path) {
        entry e;
        e.Name = p.substr(p.rfind('/') + 1);
        e.Dir = folder;
        out.push_back(std::move(e));
      }
    }
    // Invented entries come after the real ones, so a walk that removed entries while still
    // checking names would already have deleted something by the time it met a bad name.
    if (auto more = listedToo.find(path); more != listedToo.end()) {
      out.insert(out.end(), more->second.begin(), more->second.end());
    }
    return out;
  }
  std::string childPath(const std::string& folder, const std::string& name) override {
    return joinRemotePath(folder, name);
  }
  status removeFile(const std::string& path) override { return erase("rm " + path, path); }
  status removeFolder(const std::string& path) override { return erase("rmdir " + path, path); }

  void addFolders(const std::string& path) {
    // Adds the path and all its ancestors. The path must be absolute, since the loop ends only on
    // reaching "/".
    for (std::string p = path; p != "/"; p = remoteParent(p)) nodes[p] = true;
  }

 private:
  status erase(const std::string& step, const std::string& path) {
    // Runs before the node goes, so a hook that cancels the context still lets this one removal
    // finish. Children left under a removed folder are not noticed here; only the log shows a
    // wrong order.
    if (onRemove) onRemove();
    log.push_back(step);
    if (nodes.erase(path) == 0) return fail("missing " + path);
    return {};
  }
};

using steps = std::vector<std::string>;

std::string opCode(const error& e) {
  // An error without opErrorData gives an empty code, so comparing with "generic" also proves that
  // the payload is there.
  const auto* op = e.findPayload<opErrorData>();
  return op ? op->code : "";
}

TEST(MakeFolders, TriesEachFolderBeforeItsParent) {
  struct {
    const char* path;
    steps want;
  } cases[] = {
      {"/a/b/c/", {"mkdir /a/b/c", "probe /a/b/c", "mkdir /a/b", "mkdir /a/b/c"}},
      {"/a", {"mkdir /a", "probe /a"}},  // there already
      {"/a/new", {"mkdir /a/new"}},
      {"/", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fakeTree tree;
    tree.addFolders("/a");
    EXPECT_TRUE(makeFolders(tree, c.path)) << c.path;
    EXPECT_EQ(tree.log, c.want) << c.path;
  }
}

TEST(MakeFolders, FailsOnAFileInTheWayOrAFinalRefusal) {
  fakeTree tree;
  tree.nodes["/f"] = false;
  // The walk climbs from /f/x/y over /f/x to /f, where the probe finds a file; that error comes
  // back through both levels unchanged.
  EXPECT_EQ(makeFolders(tree, "/f/x/y").error().text(), "mkdir /f: not a directory");

  // Now the probe of /f answers unknown, and with "/" as its parent there is nothing left to climb
  // to, so makeFolder's own error is returned.
  tree.probeTellsFiles = false;
  EXPECT_EQ(makeFolders(tree, "/f/x").error().text(), "refused /f");

  // /a is missing as well, yet the walk must not try it once the backend says that parents won't
  // help.
  tree.parentsHelp = false;
  tree.log.clear();
  EXPECT_EQ(makeFolders(tree, "/a/b").error().text(), "refused /a/b");
  EXPECT_EQ(tree.log, (steps{"mkdir /a/b", "probe /a/b"}));
}

TEST(MakeFolders, MakesAtMostTheLevelLimitOfMissingAncestors) {
  std::string path;
  // Gives 33 names, /l0 to /l32. The full path is tried at level 0 and /l0 at level 32, the last
  // one allowed.
  for (int i = 0; i <= kMakeFolderLevels; ++i) path += "/l" + std::to_string(i);
  fakeTree tree;
  EXPECT_TRUE(makeFolders(tree, path));  // the folder and kMakeFolderLevels ancestors
  EXPECT_TRUE(tree.nodes.contains(path));

  fakeTree deeper;
  EXPECT_FALSE(makeFolders(deeper, path + "/one-more"));
  // With 34 names, level 32 is /l0/l1, which fails for want of /l0. The walk gives up there
  // without trying /l0, so nothing is made.
  EXPECT_FALSE(deeper.nodes.contains("/l0"));
}

TEST(RemoveTree, RemovesDepthFirstAndLeavesLinksUnentered) {
  fakeTree tree;
  tree.addFolders("/t/sub/deeper");
  tree.nodes["/t/file"] = false;
  tree.nodes["/t/sub/inner"] = false;
  tree.nodes["/keep"] = false;
  EXPECT_TRUE(removeTree(context::background(), tree, "/t//"));
  EXPECT_EQ(tree.nodes, (std::map<std::string, bool>{{"/", true}, {"/keep", false}}));
  EXPECT_EQ(tree.log,
            (steps{"list /t", "rm /t/file", "list /t/sub", "list /t/sub/deeper",
                   "rmdir /t/sub/deeper", "rm /t/sub/inner", "rmdir /t/sub", "rmdir /t"}));
}

TEST(RemoveTree, RefusesTheRootAndTheCurrentFolderHoweverSpelled) {
  for (const char* root : {"", "/", "///", ".", "./", "/.", "/./", "//./", "/..", "/../..",
                           "/victim/..", "/victim/../.", "a/..", "./a/../"}) {
    fakeTree tree;
    tree.addFolders("/victim");
    auto st = removeTree(context::background(), tree, root);
    ASSERT_FALSE(st) << root;
    EXPECT_EQ(st.error().text(), "The helper does not remove the root folder.");
    EXPECT_EQ(opCode(st.error()), "generic");
    EXPECT_FALSE(checkTreeRemoval(root));
    // The refusal must come before the first command, not after a listing.
    EXPECT_TRUE(tree.log.empty()) << root;
  }
  // ".." and "../x" pass because they name neither the root nor the current folder itself.
  for (const char* folder : {"/victim", "/victim/.", "victim", "/victim/../other", "..", "../x"}) {
    EXPECT_TRUE(checkTreeRemoval(folder)) << folder;
  }
}

TEST(RemoveTree, StopsAtTheDepthLimit) {
  std::string top = "/top";
  std::string deepest = top;
  // The top is level 0, so 64 steps down put the deepest folder exactly at the limit, which is
  // still entered.
  for (int i = 0; i < kRemoveTreeDepth; ++i) deepest += "/d";
  fakeTree fits;
  fits.addFolders(deepest);
  EXPECT_TRUE(removeTree(context::background(), fits, top));
  EXPECT_EQ(fits.nodes.size(), 1u);

  fakeTree tooDeep;
  tooDeep.addFolders(deepest + "/d");
  EXPECT_EQ(removeTree(context::background(), tooDeep, top).error().text(),
            "the folder is nested too deeply");
  // The folder at level 65 is refused before it is listed, and the error returns through each
  // level ahead of its removeFolder call.
  EXPECT_TRUE(tooDeep.nodes.contains(top));
}

entry listed(std::string name, bool dir) {
  entry e;
  e.Name = std::move(name);
  e.Dir = dir;
  return e;
}

// A tree with a file and a sub-folder, and beside it a folder that must survive.
fakeTree victimTree() {
  fakeTree tree;
  tree.addFolders("/victim/sub");
  tree.nodes["/victim/good.txt"] = false;
  tree.nodes["/victim/sub/inner.txt"] = false;
  tree.addFolders("/outside");
  tree.nodes["/outside/precious.txt"] = false;
  return tree;
}

TEST(RemoveTree, ActsOnNoNameThatCouldLeadOutsideTheTree) {
  // The explicit length keeps the NUL byte, which a plain C string conversion would drop.
  const std::string nul("x\0", 2);
  struct {
    std::string name;
    std::string shown;  // as the message quotes it
  } cases[] = {
      {"../outside", R"("../outside")"},
      {"..\\outside", R"("..\\outside")"},
      {"/outside", R"("/outside")"},
      {"a/b", R"("a/b")"},
      {"", R"("")"},
      {nul, R"("x\x00")"},
      {std::string("..\0", 3), R"("..\x00")"},
      // A server's name may be of any length; the message shows its beginning.
      {"../" + std::string(300, 'n'), "\"../" + std::string(157, 'n') + "\"..."},
  };
  // For the long name, the 3 bytes of "../" and 157 of the 300 letters make up the 160 bytes
  // shown; the dots follow the closing quote.
  for (const auto& c : cases) {
    for (bool dir : {true, false}) {
      SCOPED_TRACE(c.shown + (dir ? " as a folder" : " as a file"));
      // In the folder removed: nothing of it is removed.
      fakeTree top = victimTree();
      top.listedToo["/victim"] = {listed(c.name, dir)};
      const auto before = top.nodes;
      auto st = removeTree(context::background(), top, "/victim");
      ASSERT_FALSE(st);
      EXPECT_EQ(opCode(st.error()), "generic");
      EXPECT_EQ(st.error().text(), "The server listed an entry named " + c.shown +
                                       " in \"/victim\", which is not a name the helper can act "
                                       "on safely; the folder was not removed.");
      EXPECT_EQ(top.nodes, before);
      EXPECT_EQ(top.log, steps{"list /victim"});

      // Deeper down: the walk stops at that folder; what came before it is gone.
      fakeTree deep = victimTree();
      deep.listedToo["/victim/sub"] = {listed(c.name, dir)};
      st = removeTree(context::background(), deep, "/victim");
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(" in \"/victim/sub\","), std::string::npos);
      // good.txt sorts before sub and is gone by then, but inner.txt survives although it is
      // listed ahead of the bad name: a folder's names are all checked before its first removal.
      EXPECT_EQ(deep.log, (steps{"list /victim", "rm /victim/good.txt", "list /victim/sub"}));
      EXPECT_TRUE(deep.nodes.contains("/victim/sub/inner.txt"));
      EXPECT_TRUE(deep.nodes.contains("/outside/precious.txt"));
    }
  }
}

TEST(RemoveTree, PassesOverTheEntriesOfTheFolderItselfAndItsParent) {
  fakeTree tree = victimTree();
  for (const char* folder : {"/victim", "/victim/sub"}) {
    tree.listedToo[folder] = {listed(".", true), listed("..", true)};
  }
  EXPECT_TRUE(removeTree(context::background(), tree, "/victim"));
  EXPECT_EQ(tree.log, (steps{"list /victim", "rm /victim/good.txt", "list /victim/sub",
                             "rm /victim/sub/inner.txt", "rmdir /victim/sub", "rmdir /victim"}));
  EXPECT_TRUE(tree.nodes.contains("/outside/precious.txt"));
}

TEST(RemoveTree, StopsBeforeTheNextEntryOnceTheContextEnds) {
  fakeTree tree;
  tree.addFolders("/t");
  for (const char* name : {"/t/1", "/t/2", "/t/3"}) tree.nodes[name] = false;
  auto ctx = context::withCancel(context::background());
  // Cancelling during the removal of /t/1 shows that the context is looked at between entries:
  // that step completes, /t/2 is never started and /t itself stays.
  tree.onRemove = [&] { ctx->cancel(); };
  auto st = removeTree(ctx, tree, "/t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().holds(errorKind::kCancelled));
  EXPECT_EQ(tree.log, (steps{"list /t", "rm /t/1"}));
}

}  // namespace
}  // namespace tavik
