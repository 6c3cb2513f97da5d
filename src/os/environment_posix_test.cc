#include <gtest/gtest.h>
#include <stdlib.h>

#include "os/environment.h"

namespace tavik {
namespace {

// Restores a variable of the process's environment when the test ends.
class savedVariable {
 public:
  explicit savedVariable(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) value_ = v;
  }
  ~savedVariable() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

TEST(Environment, VariablesAndTheHomeFolder) {
  savedVariable home("HOME");
  ::setenv("HOME", "/home/u\xc3\xa9", 1);
  EXPECT_EQ(environmentVariable("HOME"), "/home/u\xc3\xa9");
  EXPECT_EQ(homeFolder().value(), "/home/u\xc3\xa9");

  ::setenv("HOME", "", 1);
  EXPECT_EQ(environmentVariable("HOME"), std::nullopt);
  EXPECT_EQ(homeFolder().error().text(), "$HOME is not defined");

  ::unsetenv("HOME");
  EXPECT_EQ(environmentVariable("HOME"), std::nullopt);
  EXPECT_FALSE(homeFolder());
}

TEST(Environment, ExpandUserPath) {
  savedVariable home("HOME");
  savedVariable set("ENV_TEST_VAR");
  ::setenv("HOME", "/home/u", 1);
  ::setenv("ENV_TEST_VAR", "val", 1);
  ::unsetenv("ENV_TEST_UNSET");
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"~", "/home/u"},
      {" ~/.ssh/id_ed25519 ", "/home/u/.ssh/id_ed25519"},
      {"\u00A0~/k\u3000\t", "/home/u/k"},
      {"~/", "/home/u"},
      {"~//a/./b/../c", "/home/u/a/c"},
      {"~\\keys", "/home/u/\\keys"},  // a backslash is no separator here
      {"~user/x", "~user/x"},
      {"/k/$ENV_TEST_VAR/id", "/k/val/id"},
      {"/k/${ENV_TEST_VAR}x", "/k/valx"},
      {"/k/$ENV_TEST_UNSET/id", "/k//id"},
      {"/k/%ENV_TEST_VAR%", "/k/%ENV_TEST_VAR%"},
      {"/k/a$", "/k/a$"},
      {"/k/$/x", "/k/$/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandUserPath(c.in), c.want) << c.in;
  ::unsetenv("HOME");
  EXPECT_EQ(expandUserPath("~/x"), "~/x");
}

}  // namespace
}  // namespace tavik
