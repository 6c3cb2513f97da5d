#include "setup/setup.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

const std::string kStore = "lkdnahcpbgmofjeilnkcbhdmpoagfejc";
const std::string kA = "abcdefghijklmnopabcdefghijklmnop";
const std::string kB = "ponmlkjihgfedcbaponmlkjihgfedcba";

TEST(ListFlag, SplitsTrimsAndCollects) {
  listFlag ids;
  EXPECT_TRUE(ids.add(kA + " , " + kB).has_value());
  EXPECT_TRUE(ids.add(" ,, ,").has_value());
  EXPECT_TRUE(ids.add("not-validated").has_value());
  EXPECT_EQ(ids.values, (std::vector<std::string>{kA, kB, "not-validated"}));
  EXPECT_EQ(ids.text(), kA + "," + kB + ",not-validated");
  EXPECT_EQ(listFlag{}.text(), "");
}

TEST(InstalledText, ListsBrowsersAndLabelsEveryAddress) {
  installResult r{"/d",
                  "/d/x",
                  "/d/m.json",
                  {"Google Chrome", "Brave", "Firefox"},
                  {kStore, kA},
                  "/d/f.json",
                  {"quillmere@tavik.com", "a@b"}};
  EXPECT_EQ(installedText(r),
            "The helper is installed in /d\n"
            "Registered for: Google Chrome, Brave, Firefox\n"
            "Extensions that may use it:\n"
            "  " +
                kStore +
                " (Chrome Web Store)\n"
                "  " +
                kA +
                " (added with --extension-id)\n"
                "  quillmere@tavik.com (Firefox Add-ons)\n"
                "  a@b (added with --extension-id)\n"
                "\n"
                "Go back to Quillmere in Chrome or Firefox and press \"Check again\".");
}

TEST(SetupDoneText, MentionsEarlierCopiesOnlyWhenThereAreSome) {
  installResult fresh{"C:\\d", "", "", {}, {kStore}, "", {"quillmere@tavik.com"}};
  EXPECT_EQ(setupDoneText(fresh),
            "The helper is installed.\n\nGo back to Quillmere in Chrome or Firefox and press "
            "\"Check again\".\n\nInstalled in: C:\\d");
  installResult earlier{"C:\\d", "", "", {}, {kStore, kA, kB}, "", {"quillmere@tavik.com", "a@b"}};
  EXPECT_EQ(setupDoneText(earlier), setupDoneText(fresh) +
                                        "\n\nIt also serves these copies of the extension (added "
                                        "earlier): " +
                                        kA + ", " + kB + ", a@b");
}

}  // namespace
}  // namespace tavik
