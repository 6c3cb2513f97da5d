#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tavik::utf8 {
namespace {

TEST(Utf8, DecodesFirstCodePoint) {
  struct {
    std::string_view in;
    char32_t cp;
    std::size_t len;
  } cases[] = {
      {"A", 'A', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3\xa9rest", 0xE9, 2},
      // Everything below is one invalid byte.
      {"\x80", kInvalid, 1},  // lone continuation
      {"\xbf", kInvalid, 1},
      {"\xc0\x80", kInvalid, 1},          // overlong NUL
      {"\xc1\xbf", kInvalid, 1},          // overlong
      {"\xe0\x9f\xbf", kInvalid, 1},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", kInvalid, 1},  // overlong four-byte
      {"\xed\xa0\x80", kInvalid, 1},      // surrogate D800
      {"\xed\xbf\xbf", kInvalid, 1},      // surrogate DFFF
      {"\xf4\x90\x80\x80", kInvalid, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kInvalid, 1},
      {"\xff", kInvalid, 1},
      {"\xc3", kInvalid, 1},  // truncated
      {"\xe2\x82", kInvalid, 1},
      {"\xf0\x9f\x98", kInvalid, 1},
      {"\xc3"
       "A",
       kInvalid, 1},  // continuation missing
      {"\xe2\x82"
       "A",
       kInvalid, 1},
  };
  for (const auto& c : cases) {
    const auto [cp, len] = decode(c.in);
    EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(len, c.len) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, AppendRoundTripsAtEveryLengthBoundary) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x10FFFFu}) {
    std::string s;
    append(s, cp);
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << std::hex << static_cast<std::uint32_t>(cp);
    const auto [back, len] = decode(s);
    EXPECT_EQ(back, cp);
    EXPECT_EQ(len, want);
  }
}

TEST(Utf8, SanitizeReplacesEachInvalidByte) {
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xe2\x82"
       "x",
       fffd + fffd + "x"},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xc3", fffd},
      {"\xf0\x9f\x98\x80\x80", "\xf0\x9f\x98\x80" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(valid(c.in), c.out == c.in) << testing::PrintToString(c.in);
    EXPECT_TRUE(valid(sanitize(c.in)));
  }
}

TEST(Utf8, Classes) {
  for (char32_t cp : {0x20u, 0x41u, 0x7Eu, 0xE9u, 0x20ACu, 0x4E2Du, 0x1F600u}) {
    EXPECT_TRUE(isPrintable(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  // Of the spaces only the ASCII one is printable.
  for (char32_t cp : {0x0u,    0x1Fu,   0x7Fu,   0x85u,   0x9Fu,    0xA0u,    0xADu,
                      0x1680u, 0x2000u, 0x200Bu, 0x2028u, 0x2029u,  0x202Eu,  0x3000u,
                      0xFEFFu, 0xD800u, 0xE000u, 0xFFFEu, 0x1FFFFu, 0xF0000u, 0x110000u}) {
    EXPECT_FALSE(isPrintable(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {0x9u, 0xAu, 0xBu, 0xCu, 0xDu, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au,
                      0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(isSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {0x0u, 0x41u, 0x200Bu, 0xFEFFu, 0x180Eu}) {
    EXPECT_FALSE(isSpace(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (std::string_view s : {std::string_view("a\0b", 3), std::string_view("\r\n"),
                             std::string_view("\t"), std::string_view("x\x7f")}) {
    EXPECT_TRUE(hasControl(s)) << s;
  }
  // U+0085, a C1 control, is two bytes that are neither.
  for (std::string_view s : {"", "plain name", "caf\xc3\xa9", "\xc2\x85"}) {
    EXPECT_FALSE(hasControl(s)) << s;
  }
}

TEST(Utf8, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"a b", "a b"},
      {" \ta b\n", "a b"},
      {"\u00A0\u3000a\u2003b\u202F\u2029", "a\u2003b"},
      {"\u00E9", "\u00E9"},
      {"\u200Ba\uFEFF", "\u200Ba\uFEFF"},  // zero-width characters are no white space
      {"\xA0-\xC2", "\xA0-\xC2"},          // nor are invalid bytes
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Utf8, EqualFoldIgnoresLetterCaseOnly) {
  struct {
    std::string_view name, key;
    bool want;
  } cases[] = {
      {"keyPath", "keyPath", true},
      {"KEYPATH", "keypath", true},
      {"\xe2\x84\xaaind", "kind", true},  // the Kelvin sign
      {"pa\xc5\xbfsword", "password", true},  // the long s
      {"keyPat", "keyPath", false},
      {"keyPaths", "keyPath", false},
      {"k\xc3\xa9y", "key", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.name, c.key), c.want) << c.name;
}

}  // namespace
}  // namespace tavik::utf8
