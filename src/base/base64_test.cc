#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace tavik::base64 {
namespace {

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s)); }

std::string textOf(const std::vector<std::byte>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

TEST(Base64, EncodesKnownVectors) {
  struct {
    std::string_view in, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"foobarbazqux", "Zm9vYmFyYmF6cXV4", "Zm9vYmFyYmF6cXV4"},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", "//79/Pv6+Q==", "//79/Pv6+Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytesOf(c.in)), c.padded) << c.in;
    EXPECT_EQ(encodeRaw(bytesOf(c.in)), c.raw) << c.in;
    std::string into(encodedSize(c.in.size()), '?');
    EXPECT_EQ(encodeInto(bytesOf(c.in), into.data()), c.padded.size());
    EXPECT_EQ(into, c.padded);
  }
}

// Every length around the 6-byte fast path and its tails, against a plain reference
// encoder, and back through the decoder.
TEST(Base64, RoundTripsEveryLengthAgainstReference) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::byte> data(n);
    for (auto& b : data) b = static_cast<std::byte>(rng());
    std::string want;
    for (std::size_t i = 0; i < n; i += 3) {
      std::uint32_t v = std::to_integer<std::uint32_t>(data[i]) << 16;
      if (i + 1 < n) v |= std::to_integer<std::uint32_t>(data[i + 1]) << 8;
      if (i + 2 < n) v |= std::to_integer<std::uint32_t>(data[i + 2]);
      want += kAlphabet[v >> 18];
      want += kAlphabet[(v >> 12) & 63];
      want += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
      want += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    ASSERT_EQ(encode(data), want) << n;
    auto back = decode(want);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(Base64, DecodesAcceptedForms) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy", "foobar"},  // CR and LF are ignored anywhere
      {"\nZm\r9vY\nmE=\r\n", "fooba"},
      {"Zh==", "f"},  // non-zero trailing bits are accepted
      {"Zm9=", "fo"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    auto got = decode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(textOf(*got), c.out) << c.in;
  }
}

TEST(Base64, RefusesEverythingElse) {
  struct {
    std::string_view in, why;
    std::size_t offset;
  } cases[] = {
      {"Zg", "length not a multiple of 4", 0},
      {"Zm9vY", "length not a multiple of 4", 4},
      {"Zg=", "missing padding", 0},
      {"Zg===", "length not a multiple of 4", 4},
      {"Zm9v=", "length not a multiple of 4", 4},
      {"Zg==Zm9v", "padding before the end", 2},
      {"Z===", "three padding characters", 1},
      {"====", "only padding", 0},
      {"Zm=v", "padding not at the end", 2},
      {"Zm9v Zm9v", "space", 8},
      {"Zm9v Zm9", "space inside", 4},
      {"Zm9v\tZm9", "tab", 4},
      {"Zm9-", "url-safe alphabet", 3},
      {"Zm9_", "url-safe alphabet", 3},
      {"Zm9\x80", "byte outside ASCII", 3},
      {std::string_view("Zm9\0", 4), "NUL", 3},
      {"Zm9v\r\nZg=", "missing padding after a line break", 4},
  };
  for (const auto& c : cases) {
    auto got = decode(c.in);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.why;
  }
}

// Long texts go through the wide decoding loop: every character outside the
// alphabet must still be found, at its exact offset, wherever it sits.
TEST(Base64, LongTextRejectsABadCharacterAtEveryOffset) {
  std::mt19937 rng(11);
  std::vector<std::byte> data(300);
  for (auto& b : data) b = static_cast<std::byte>(rng());
  const std::string good = encode(data);
  for (std::size_t at = 0; at < good.size() - 4; ++at) {
    for (char bad : {'=', '-', '.', ' ', '\0', '\x80', '\xff', '@', '[', '`', '{', ':'}) {
      std::string text = good;
      text[at] = bad;
      auto got = decode(text);
      ASSERT_FALSE(got) << at << " " << int(bad);
      ASSERT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(at));
    }
  }
}

TEST(Base64, LongTextsRoundTrip) {
  std::mt19937 rng(3);
  for (std::size_t n : {1000u, 4095u, 65536u, 196608u, 1000001u}) {
    std::vector<std::byte> data(n);
    for (auto& b : data) b = static_cast<std::byte>(rng());
    const std::string text = encode(data);
    auto back = decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
    // The same text broken into lines of 76 characters decodes the same.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
    back = decode(lines);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

}  // namespace
}  // namespace tavik::base64
