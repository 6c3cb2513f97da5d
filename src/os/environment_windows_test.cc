#include <gtest/gtest.h>
#include <windows.h>

#include "os/environment.h"

namespace tavik {
namespace {

TEST(Environment, ProfileFolderBeyondAscii) {
  const wchar_t* profile = L"C:\\Users\\J\u00f6rg";
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLMERE_TEST_VAR", profile));
  EXPECT_EQ(environmentVariable("QUILLMERE_TEST_VAR"), "C:\\Users\\J\xc3\xb6rg");
  SetEnvironmentVariableW(L"QUILLMERE_TEST_VAR", nullptr);
  EXPECT_EQ(environmentVariable("QUILLMERE_TEST_VAR"), std::nullopt);
  EXPECT_TRUE(homeFolder());  // %USERPROFILE%
}

}  // namespace
}  // namespace tavik
