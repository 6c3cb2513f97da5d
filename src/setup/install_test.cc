#include "setup/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/sysfs.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

const std::string kStore = "lkdnahcpbgmofjeilnkcbhdmpoagfejc";
const std::string kExtra = "abcdefghijklmnopabcdefghijklmnop";

// A fresh folder below the system's temporary folder, removed with the fixture.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("install_test_") + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST(IdFromOrigin, AcceptsOnlyTheChromeOriginOfAnAddress) {
  struct testCase {
    std::string origin;
    std::string id;
    bool ok;
  } cases[] = {
      {"chrome-extension://" + kExtra + "/", kExtra, true},
      {"chrome-extension://" + kExtra, "", false},
      {"chrome-extension://" + kExtra + "//", kExtra + "/", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnoP/", "abcdefghijklmnopabcdefghijklmnoP",
       false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", "abcdefghijklmnopabcdefghijklmnoq",
       false},
      {"moz-extension://" + kExtra + "/", "", false},
      {"chrome-extension://", "", false},
      {"chrome-extension:///", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [id, ok] = idFromOrigin(c.origin);
    EXPECT_EQ(id, c.id) << c.origin;
    EXPECT_EQ(ok, c.ok) << c.origin;
  }
}

TEST(IsAddOnID, TakesTheTwoFormsFirefoxTakes) {
  struct testCase {
    std::string id;
    bool ok;
  } cases[] = {
      {"quillmere@tavik.com", true},
      {"Quillmere-Test_1.x@Example.org", true},
      {"@tavik.com", true},
      {"a@b", true},
      {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", true},
      {"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", true},
      {"", false},
      {"quillmere", false},
      {"quillmere@", false},
      {"a@b@c", false},
      {"ann smith@tavik.com", false},
      {"ann+x@tavik.com", false},
      {"caf\xc3\xa9@tavik.com", false},
      {" quillmere@tavik.com", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef012345678}", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef01234567890}", false},
      {"{0a1b2c3d-4e5f-6789-abcd-ef012345678g}", false},
      {"{0a1b2c3d4e5f-6789-abcd-ef0123456789-}", false},
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", false},
      {kExtra, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAddOnID(c.id), c.ok) << c.id;
}

TEST(SourceLabel, NamesWhereEachBuiltInEntryIsPublished) {
  EXPECT_EQ(sourceLabel(kStore), " (Chrome Web Store)");
  EXPECT_EQ(sourceLabel("quillmere@tavik.com"), " (Firefox Add-ons)");
  EXPECT_EQ(sourceLabel(kExtra), " (added with --extension-id)");
  EXPECT_EQ(sourceLabel("quillmere-test@example.org"), " (added with --extension-id)");
}

TEST(AllowedIDs, PutsTheStoreAddressFirstAndDropsBlanksAndRepeats) {
  EXPECT_EQ(allowedIDs({}), kWebStoreIDs);
  EXPECT_EQ(allowedIDs({kExtra, "  " + kExtra + "\t", "", "   "}),
            (std::vector<std::string>{kStore, kExtra}));
  EXPECT_EQ(allowedIDs({kExtra, kStore}), (std::vector<std::string>{kStore, kExtra}));
  // Validation is install's business: whatever is given passes through, trimmed.
  EXPECT_EQ(allowedIDs({" Not-An-Id "}), (std::vector<std::string>{kStore, "Not-An-Id"}));

  EXPECT_EQ(allowedAddOnIDs({}), kFirefoxAddOnIDs);
  EXPECT_EQ(allowedAddOnIDs({"a@b", " a@b ", "", "quillmere@tavik.com"}),
            (std::vector<std::string>{"quillmere@tavik.com", "a@b"}));
}

TEST(BuildManifest, WritesTheExactLayout) {
  auto bytes = buildManifest("/opt/x/tavik-files-helper", {kExtra});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/\",\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\"\n"
            "  ],\n"
            "  \"description\": \"Quillmere helper: FTP, FTPS and SFTP for the Quillmere "
            "extension\",\n"
            "  \"name\": \"com.tavik.quillmere_helper\",\n"
            "  \"path\": \"/opt/x/tavik-files-helper\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

TEST(BuildManifest, WritesFirefoxsOwnLayoutWithAddOnIDs) {
  auto bytes = buildFirefoxManifest("/opt/x/tavik-files-helper", {"a@b"});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"allowed_extensions\": [\n"
            "    \"quillmere@tavik.com\",\n"
            "    \"a@b\"\n"
            "  ],\n"
            "  \"description\": \"Quillmere helper: FTP, FTPS and SFTP for the Quillmere "
            "extension\",\n"
            "  \"name\": \"com.tavik.quillmere_helper\",\n"
            "  \"path\": \"/opt/x/tavik-files-helper\",\n"
            "  \"type\": \"stdio\"\n"
            "}");
}

TEST(BuildManifest, EscapesThePathAsJSONForBrowsers) {
  struct testCase {
    std::string path;
    std::string written;
  } cases[] = {
      {"C:\\x\\a&b.exe", "C:\\\\x\\\\a\\u0026b.exe"},
      {"<\">", "\\u003c\\\"\\u003e"},
      {"a\nb\tc\x01", "a\\nb\\tc\\u0001"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    for (const auto& bytes : {buildManifest(c.path, {}), buildFirefoxManifest(c.path, {})}) {
      ASSERT_TRUE(bytes.has_value());
      EXPECT_NE(bytes->find("  \"path\": \"" + c.written + "\",\n"), std::string::npos) << *bytes;
    }
  }
}

TEST_F(TempDir, ManifestReadsBackToWhatWasWritten) {
  const std::string exe = "C:\\x\\a&b.exe";
  write("m.json", *buildManifest(exe, {kExtra}));
  auto file = readRegistration(path("m.json"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->Name, "com.tavik.quillmere_helper");
  EXPECT_EQ(file->Path, exe);
  EXPECT_EQ(file->entryType, "stdio");
  EXPECT_EQ(file->AllowedOrigins, (std::vector<std::string>{"chrome-extension://" + kStore + "/",
                                                            "chrome-extension://" + kExtra + "/"}));
}

TEST_F(TempDir, FirefoxManifestReadsBackToWhatWasWritten) {
  write("m.json", *buildFirefoxManifest("/x/helper", {"a@b"}));
  auto file = readRegistration(path("m.json"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->Path, "/x/helper");
  EXPECT_TRUE(file->AllowedOrigins.empty());
  EXPECT_EQ(file->AllowedExtensions, (std::vector<std::string>{"quillmere@tavik.com", "a@b"}));
  EXPECT_EQ(earlierAddOnIDs(path("m.json")),
            (std::vector<std::string>{"quillmere@tavik.com", "a@b"}));
  EXPECT_TRUE(earlierExtensionIDs(path("m.json")).empty());
}

TEST_F(TempDir, ReadRegistrationMatchesMembersWithoutCase) {
  write("m.json",
        R"({"NAME": "n", "Path": "p1", "path": "p2", "tYpE": null, "Allowed_Origins": ["o"],
            "description": 5, "other": {"x": [1]}})");
  auto file = readRegistration(path("m.json"));
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_EQ(file->Name, "n");
  EXPECT_EQ(file->Path, "p2");
  EXPECT_EQ(file->entryType, "");
  EXPECT_EQ(file->AllowedOrigins, std::vector<std::string>{"o"});
}

TEST_F(TempDir, ReadRegistrationReportsEveryKindOfDamage) {
  struct testCase {
    std::string content;
    std::string textStart;
  } cases[] = {
      {"", "json: the text ends where a value should be at line 1, column 1"},
      {"{\"path\": ", "json: the text ends where a value should be at line 1, column 10"},
      {"{} x", "json: 'x' where the end of the text after the value should be at line 1, column 4"},
      {"[1]", "json: cannot unmarshal array"},
      {"{\"path\": 5}", "json: cannot unmarshal number into the member \"path\""},
      {"{\"allowed_origins\": \"o\"}", "json: cannot unmarshal string into the member"},
      {"{\"allowed_origins\": [\"o\", 1]}", "json: cannot unmarshal number into the member"},
  };
  for (const auto& c : cases) {
    write("m.json", c.content);
    auto file = readRegistration(path("m.json"));
    ASSERT_FALSE(file.has_value()) << c.content;
    EXPECT_TRUE(file.error().text().starts_with(c.textStart))
        << c.content << " -> " << file.error().text();
    EXPECT_TRUE(earlierExtensionIDs(path("m.json")).empty());
  }
  auto missing = readRegistration(path("none.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().holds(errorKind::kNotFound));
  EXPECT_TRUE(earlierExtensionIDs(path("none.json")).empty());
}

TEST_F(TempDir, EarlierAddOnIDsKeepsValidIDsInFileOrder) {
  write("m.json", R"({"Allowed_Extensions": ["b@c", "no id", "chrome-extension://)" + kExtra +
                      R"(/", "a@b", "b@c"]})");
  EXPECT_EQ(earlierAddOnIDs(path("m.json")), (std::vector<std::string>{"b@c", "a@b", "b@c"}));
  EXPECT_TRUE(earlierAddOnIDs(path("none.json")).empty());
  write("m.json", R"({"allowed_extensions": "a@b"})");
  EXPECT_TRUE(earlierAddOnIDs(path("m.json")).empty());
}

TEST_F(TempDir, EarlierExtensionIDsKeepsValidAddressesInFileOrder) {
  write("m.json", "{\"allowed_origins\": [\"chrome-extension://" + kExtra +
                      "/\", \"moz-extension://" + kExtra + "/\", \"chrome-extension://" + kStore +
                      "/\", \"chrome-extension://" + kExtra + "/\"]}");
  EXPECT_EQ(earlierExtensionIDs(path("m.json")),
            (std::vector<std::string>{kExtra, kStore, kExtra}));
}

TEST_F(TempDir, CopyFileReplacesTheTargetThroughATemporaryFile) {
  write("source", "new program");
  write("target", "old program");
  ASSERT_TRUE(copyFile(path("source"), path("target")).has_value());
  EXPECT_EQ(read("target"), "new program");
  EXPECT_EQ(names(), (std::vector<std::string>{"source", "target"}));
}

TEST_F(TempDir, CopyFileFailuresLeaveTheTargetAndNoTemporaryFile) {
  write("target", "old program");
  auto missing = copyFile(path("missing"), path("target"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().holds(errorKind::kNotFound));

  write("source", "new program");
  fs::create_directories(dir_ / "target.new");
  ASSERT_FALSE(copyFile(path("source"), path("target")).has_value());
  EXPECT_EQ(read("target"), "old program");
  fs::remove(dir_ / "target.new");
  EXPECT_EQ(names(), (std::vector<std::string>{"source", "target"}));
}

TEST_F(TempDir, CleanOldRemovesOnlyTheProgramsOwnLeftovers) {
  const std::string exe = exeName();
  const std::string own = exe + ".old-1765800000000000000";
  const std::string other = "x" + exe + ".old-2";
  for (const auto& name : {own, std::string("notes.old-1"), exe, other}) write(name, "x");
  cleanOld(dir_.string());
  EXPECT_EQ(names(), (std::vector<std::string>{"notes.old-1", exe, other}));
  cleanOld(path("no-such-folder"));
}

TEST(HostKey, NamesTheRegistryKeyOrTheLinkOfEachBrowser) {
  using sysfs::keyBase;
  struct testCase {
    std::string_view name;
    manifestKind reads;
    sysfs::storeKey windows;
    sysfs::storeKey posix;
  } cases[] = {
      {"Google Chrome",
       manifestKind::chromium,
       {"Software\\Google\\Chrome\\NativeMessagingHosts\\com.tavik.quillmere_helper"},
       {"google-chrome/NativeMessagingHosts/com.tavik.quillmere_helper.json"}},
      {"Microsoft Edge",
       manifestKind::chromium,
       {"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.tavik.quillmere_helper"},
       {"microsoft-edge/NativeMessagingHosts/com.tavik.quillmere_helper.json"}},
      {"Brave",
       manifestKind::chromium,
       {"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.tavik.quillmere_helper"},
       {"BraveSoftware/Brave-Browser/NativeMessagingHosts/com.tavik.quillmere_helper.json"}},
      {"Chromium",
       manifestKind::chromium,
       {"Software\\Chromium\\NativeMessagingHosts\\com.tavik.quillmere_helper"},
       {"chromium/NativeMessagingHosts/com.tavik.quillmere_helper.json"}},
      {"Firefox",
       manifestKind::firefox,
       {"Software\\Mozilla\\NativeMessagingHosts\\com.tavik.quillmere_helper"},
       {".mozilla/native-messaging-hosts/com.tavik.quillmere_helper.json", keyBase::homeFolder}},
  };
  ASSERT_EQ(browsers.size(), std::size(cases));
  for (size_t i = 0; i < browsers.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(browsers[i].displayName, c.name);
    EXPECT_EQ(browsers[i].manifest, c.reads) << c.name;
    const sysfs::storeKey& want = sysfs::kWindows ? c.windows : c.posix;
    EXPECT_EQ(hostKey(browsers[i]).path, want.path) << c.name;
    if (!sysfs::kWindows) {
      EXPECT_EQ(hostKey(browsers[i]).base, want.base) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavik
