#include "setup/options.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

struct parsed {
  std::string dir;
  bool flag = false;
  std::vector<std::string> values;
  optionSet set{"test"};

  parsed() {
    set.addText("dir", "a folder", &dir);
    set.addSwitch("flag", "a switch", &flag);
    set.addValue("add", "a list", [this](std::string_view v) -> status {
      if (v == "bad") return fail("not wanted");
      values.emplace_back(v);
      return {};
    });
  }
};

TEST(OptionSet, AcceptsEveryWrittenForm) {
  parsed p;
  ASSERT_TRUE(p.set
                  .parse({"-dir", "a", "--dir=b", "-flag", "--add", "x", "-add=y=z", "--flag=F",
                          "--", "-flag", "rest"})
                  .has_value());
  EXPECT_EQ(p.dir, "b");
  EXPECT_FALSE(p.flag);
  EXPECT_EQ(p.values, (std::vector<std::string>{"x", "y=z"}));
  EXPECT_EQ(p.set.rest(), (std::vector<std::string>{"-flag", "rest"}));
  EXPECT_EQ(p.set.output(), "");
}

TEST(OptionSet, StopsAtALoneDashOrAWord) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-", "-flag"}, std::vector<std::string>{"word", "-flag"}}) {
    parsed p;
    ASSERT_TRUE(p.set.parse(args).has_value());
    EXPECT_FALSE(p.flag);
    EXPECT_EQ(p.set.rest(), args);
  }
}

TEST(OptionSet, ReportsErrorsWithTheUsageListing) {
  const std::string usage =
      "Usage of test:\n"
      "  -add value\n    \ta list\n"
      "  -dir string\n    \ta folder\n"
      "  -flag\n    \ta switch\n";
  struct testCase {
    std::vector<std::string> args;
    std::string line;  // empty: a request for help, which shows the listing alone
  } cases[] = {
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"--dir"}, "flag needs an argument: -dir"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"-flag="}, "invalid boolean value \"\" for -flag: parse error"},
      {{"-add", "bad"}, "invalid value \"bad\" for flag -add: not wanted"},
      {{"---flag"}, "bad flag syntax: ---flag"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--help"}, ""},
      {{"-h"}, ""},
  };
  for (const auto& c : cases) {
    parsed p;
    auto parsed = p.set.parse(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.args[0];
    EXPECT_EQ(p.set.output(), c.line.empty() ? usage : c.line + "\n" + usage) << c.args[0];
  }
}

TEST(ParseTruth, KnowsTheUsualForms) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parseTruth(yes), true);
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"})
    EXPECT_EQ(parseTruth(no), false);
  for (const char* neither : {"", "yes", "tRue", "2"})
    EXPECT_FALSE(parseTruth(neither).has_value());
}

}  // namespace
}  // namespace tavik
