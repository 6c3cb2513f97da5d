#include "setup/mode.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(SelectMode, TellsABrowserFromAPersonByTheArguments) {
  constexpr auto host = helperMode::host;
  constexpr auto setup = helperMode::setup;
  constexpr auto command = helperMode::command;
  const std::string origin = "chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/";
  const std::string linuxManifest = "/home/ann/.mozilla/native-messaging-hosts/x.json";
  const std::string windowsManifest = "C:\\Users\\ann\\AppData\\Local\\Tavik\\x.json";
  const std::string guid = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";
  struct testCase {
    std::vector<std::string> args;
    helperMode posix;
    helperMode windows;
  } cases[] = {
      {{}, setup, setup},
      // What Chromium-family browsers pass: the origin, on Windows with a window.
      {{origin}, host, host},
      {{origin, "--parent-window=0"}, host, host},
      {{"chrome-extension://"}, host, host},
      {{"moz-extension://x/"}, host, host},
      {{"CHROME-EXTENSION://x/"}, command, command},
      // What Firefox passes: its manifest's path and the add-on's ID.
      {{linuxManifest, "quillmere@tavik.com"}, host, command},
      {{windowsManifest, "quillmere@tavik.com"}, command, host},
      {{"\\\\server\\share\\x.json", guid}, command, host},
      {{"c:/x.json", "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}"}, command, host},
      {{linuxManifest, "@tavik.com"}, host, command},
      {{linuxManifest, guid}, host, command},
      // Close to it, but not what Firefox passes: a console command word.
      {{linuxManifest}, command, command},
      {{linuxManifest, "quillmere@tavik.com", "x"}, command, command},
      {{"x.json", "quillmere@tavik.com"}, command, command},
      {{"C:x.json", "quillmere@tavik.com"}, command, command},
      {{"/home/ann/x.JSON", "quillmere@tavik.com"}, command, command},
      {{"/home/ann/x.txt", "quillmere@tavik.com"}, command, command},
      {{linuxManifest, "quillmere"}, command, command},
      {{linuxManifest, "quillmere@"}, command, command},
      {{linuxManifest, "a@b@c"}, command, command},
      {{linuxManifest, "ann smith@tavik.com"}, command, command},
      {{linuxManifest, "{0a1b2c3d-4e5f-6789-abcd-ef012345678}"}, command, command},
      {{linuxManifest, "{0a1b2c3d-4e5f-6789-abcd-ef012345678g}"}, command, command},
      {{linuxManifest, "lkdnahcpbgmofjeilnkcbhdmpoagfejc"}, command, command},
      // Console command words stay what they are.
      {{"install", "--extension-id", "quillmere@tavik.com"}, command, command},
      {{"status"}, command, command},
      {{"version"}, command, command},
      {{""}, command, command},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(selectMode(c.args, false), c.posix) << shown;
    EXPECT_EQ(selectMode(c.args, true), c.windows) << shown;
  }
}

}  // namespace
}  // namespace tavik
