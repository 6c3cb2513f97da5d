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

}  // namespace
}  // namespace tavik
