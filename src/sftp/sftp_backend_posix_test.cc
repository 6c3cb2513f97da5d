// The SFTP backend's pure parts: authentication material, key loading with keys made
// by ssh-keygen, and the cleaning join. Sets HOME, so POSIX only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sftp/sftp_backend.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the error carries no opErrorData, so a comparison with an expected
// code fails cleanly instead of reading through a null pointer.
std::string opCode(const error& e) {
  const auto* op = e.findPayload<opErrorData>();
  return op ? op->code : "";
}

// The tests share one temporary folder, in which key() caches what it generates, so a test must
// not alter a key file that another may load. HOME is saved and put back around each test.
class SftpAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    dir_ =
        new fs::path(fs::temp_directory_path() / ("sftp_auth_test_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
  }
  void TearDown() override { ::setenv("HOME", savedHome_.c_str(), 1); }

  // A key made by ssh-keygen, cached by its parameters.
  static std::string key(const std::string& type, const std::string& format,
                         const std::string& pass) {
    // The passphrase enters the name only by its length: "rsa", "PEM" and "pass phrase" give
    // rsa_PEM_enc11. Two different passphrases of equal length, with the same type and format,
    // would therefore share one key file, and the second would not open it.
    const std::string name = type + "_" + (format.empty() ? "openssh" : format) + "_" +
                             (pass.empty() ? "plain" : "enc" + std::to_string(pass.size()));
    const fs::path path = *dir_ / name;
    if (!fs::exists(path)) {
      // The single quotes carry the space in "pass phrase" through the shell; a passphrase that
      // itself holds a single quote would break the command. With stdin at /dev/null, ssh-keygen
      // cannot wait for an answer.
      std::string cmd = "ssh-keygen -q -t " + type + " -N '" + pass + "' -f " + path.string() +
                        (format.empty() ? "" : " -m " + format) +
                        (type == "rsa" ? " -b 2048" : "") + " </dev/null >/dev/null 2>&1";
      // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return path.string();
  }
  static fs::path* dir_;
  std::string savedHome_;
};

fs::path* SftpAuthTest::dir_ = nullptr;

TEST_F(SftpAuthTest, KeysOfEveryTypeAndFormatLoad) {
  struct {
    const char* type;
    const char* format;
  } forms[] = {{"ed25519", ""},  {"ecdsa", ""},  {"rsa", ""},
               {"ecdsa", "PEM"}, {"rsa", "PEM"}, {"ecdsa", "PKCS8"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(std::string(f.type) + " " + f.format);
    auto plain = loadPrivateKey(key(f.type, f.format, ""), "");
    EXPECT_TRUE(plain) << plain.error().text();
    // A password given with an unprotected key is ignored.
    EXPECT_TRUE(loadPrivateKey(key(f.type, f.format, ""), "unused"));
    auto enc = loadPrivateKey(key(f.type, f.format, "pass phrase"), "pass phrase");
    EXPECT_TRUE(enc) << enc.error().text();
  }
}

TEST_F(SftpAuthTest, EncryptedKeyFailuresAreToldApart) {
  // Both container formats must lead to the same two messages, since the user can't be expected to
  // know which one a key has.
  for (const char* format : {"", "PEM"}) {
    SCOPED_TRACE(format);
    const std::string path = key("ecdsa", format, "right");
    auto none = loadPrivateKey(path, "");
    ASSERT_FALSE(none);
    EXPECT_EQ(opCode(none.error()), "auth");
    EXPECT_EQ(none.error().text(),
              "This key is protected by a passphrase. Enter the passphrase as the password.");
    auto wrong = loadPrivateKey(path, "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(opCode(wrong.error()), "auth");
    EXPECT_EQ(wrong.error().text(), "The passphrase of the key is not right.");
  }
}

TEST_F(SftpAuthTest, LongPassphrasesAreUsedWhole) {
  // libssh's passphrase callback buffer holds 128 bytes; longer passphrases must
  // reach the decryption whole, and a near miss must still be refused.
  const std::string pass(200, 'p');
  for (const char* format : {"", "PEM"}) {
    SCOPED_TRACE(format);
    const std::string path = key("ecdsa", format, pass);
    auto right = loadPrivateKey(path, pass);
    EXPECT_TRUE(right) << right.error().text();
    // One character short of the 200 that the key was encrypted with.
    auto nearMiss = loadPrivateKey(path, pass.substr(0, 199));
    ASSERT_FALSE(nearMiss);
    EXPECT_EQ(nearMiss.error().text(), "The passphrase of the key is not right.");
  }
}

TEST_F(SftpAuthTest, FilesThatAreNoKeys) {
  // ssh-keygen writes the public half beside the private key, under the same name with .pub added.
  const fs::path pub = key("ed25519", "", "") + ".pub";
  const fs::path text = *dir_ / "notes.txt";
  std::ofstream(text) << "just some words\n";
  const fs::path big = *dir_ / "big";
  // 2 MiB of one letter. The temporary stream is closed at the end of the statement, so the whole
  // file is on disk before it is loaded.
  std::ofstream(big) << std::string(2 << 20, 'A');
  for (const auto& p : {pub, text, big}) {
    auto r = loadPrivateKey(p.string(), "");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(opCode(r.error()), "generic");
    // Only the fixed start and end are compared, as the reason in the brackets may differ between
    // the three files.
    EXPECT_TRUE(r.error().text().starts_with("This file is not a private key that can be used ("))
        << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("). Use an OpenSSH or PEM key."));
  }
}

TEST_F(SftpAuthTest, UnreadableFileNamesOnlyItsLastElement) {
  const fs::path locked = *dir_ / "locked";
  std::ofstream(locked) << "x";
  // A missing folder, a missing file below HOME, and a folder in place of a file.
  const std::string cases[] = {(*dir_ / "missing" / "id_none").string(), "~/nowhere/id_none",
                               (*dir_).string()};
  for (const auto& p : cases) {
    auto r = loadPrivateKey(p, "");
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(opCode(r.error()), "generic");
    EXPECT_EQ(r.error().text(),
              "The key file could not be read: " + fs::path(p).filename().string());
  }
}

TEST_F(SftpAuthTest, TildeKeyPathReadsBelowHome) {
  ::setenv("HOME", dir_->c_str(), 1);
  // Called only to create the file; the name spelled out in the next path must match the one key()
  // builds.
  key("ed25519", "", "");
  // The blanks around the path must go before the tilde is expanded, or it would not be the first
  // character.
  auto r = loadPrivateKey("  ~/ed25519_openssh_plain ", "");
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(SftpAuthTest, AuthMethodsFollowTheMaterial) {
  // Must outlive the table below, which keeps pointers into this string.
  const std::string k = key("ed25519", "", "");
  using authKind = sshAuthMethod::authKind;
  struct {
    const char* keyPath;
    const char* password;
    std::vector<authKind> want;
  } cases[] = {
      {"", "pw", {authKind::password, authKind::keyboardInteractive}},
      {"   ", "pw", {authKind::password, authKind::keyboardInteractive}},
      {k.c_str(), "pw", {authKind::publicKey}},
      {k.c_str(), "", {authKind::publicKey}},
      {"",
       " ",
       {authKind::password, authKind::keyboardInteractive}},  // the password is not trimmed
  };
  for (const auto& c : cases) {
    connectConfig cfg;
    // A path of blanks alone counts as no key, so the second case expects the password methods.
    cfg.KeyPath = c.keyPath;
    cfg.Password = c.password;
    auto m = sshAuthMethods(cfg);
    ASSERT_TRUE(m) << m.error().text();
    std::vector<authKind> kinds;
    for (const auto& x : *m) {
      kinds.push_back(x.kind);
      if (x.kind != authKind::publicKey) {
        EXPECT_EQ(x.secret, c.password);
      }
    }
    // Compares the order as well as the kinds, since methods are offered in that order.
    EXPECT_EQ(kinds, c.want) << "key '" << c.keyPath << "'";
  }
  connectConfig empty;
  empty.KeyPath = "  ";
  auto none = sshAuthMethods(empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(opCode(none.error()), "auth");
  EXPECT_EQ(none.error().text(), "Enter the password for this server, or choose a key file.");
}

}  // namespace
}  // namespace tavik
