/*
 * Pins the exact text the JSON encoder writes by comparing whole output strings. The tests build
 * values from C++ initializers and pass them to encode(), and bare strings also to encodeString().
 * Together they fix string escaping, key order in objects, the compact form of entry lists, base64
 * padding and appending to a caller's string. They share no state, so their order does not matter.
 */
#include "host/json_encoder.h"

#include <gtest/gtest.h>

namespace tavik::json {
namespace {

TEST(JsonEncode, Strings) {
  // The case with a NUL passes its length, 4, because a view made from the literal alone would
  // stop before the first byte. It also shows that 0x7f goes out as it stands.
  struct {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Each invalid byte becomes one U+FFFD; valid text around it stays.
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},  // truncated sequence
      {"\xe2\x82"
       "x",
       "\"\xef\xbf\xbd\xef\xbf\xbdx\""},                             // two bytes of three
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    encodeString(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(encode(value(std::string(c.in))), c.out);
  }
}

TEST(JsonEncode, Scalars) {
  EXPECT_EQ(encode(value()), "null");
  EXPECT_EQ(encode(value(true)), "true");
  EXPECT_EQ(encode(value(false)), "false");
  EXPECT_EQ(encode(value(0)), "0");
  EXPECT_EQ(encode(value(std::int64_t{-42})), "-42");
  EXPECT_EQ(encode(value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  // The minimum has no positive counterpart in 64 signed bits, so negating it before printing
  // would overflow.
  EXPECT_EQ(encode(value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonEncode, ObjectsSortKeysAndNestWithoutSpace) {
  object stat{{"size", 12}, {"ok", true}, {"id", 7}, {"exists", true}, {"dir", false}};
  EXPECT_EQ(encode(stat), R"({"dir":false,"exists":true,"id":7,"ok":true,"size":12})");

  object err{{"ok", false}, {"id", 3}, {"error", object{{"message", "No."}, {"code", "generic"}}}};
  EXPECT_EQ(encode(err), R"({"error":{"code":"generic","message":"No."},"id":3,"ok":false})");

  EXPECT_EQ(encode(object{}), "{}");
  EXPECT_EQ(encode(array{}), "[]");
  // A string literal also converts to bool as a pointer, so "a" has to come out as a string and
  // not as true.
  EXPECT_EQ(encode(array{1, "a", nullptr, array{}}), R"([1,"a",null,[]])");
  EXPECT_EQ(encode(object{{"a&b", 1}}), R"({"a\u0026b":1})");
}

TEST(JsonEncode, EntriesKeepDeclaredOrderAndOmitEmptyMembers) {
  // The rows cover each mix of the two optional members: "m" is left out when empty and "l" when
  // false. The other four are written even when false, zero or -1, in the order n, d, s, t, not
  // sorted.
  std::vector<entry> entries = {
      {"file.txt", false, 12, 1700000000000, "", false},
      {"dir", true, -1, 0, "rwxr-xr-x", false},
      {"link", false, 3, 5, "", true},
      {"both<>", true, 0, 0, "rw-------", true},
  };
  EXPECT_EQ(encode(object{{"entries", entries}, {"event", "entries"}, {"id", 1}}),
            R"({"entries":[)"
            R"({"n":"file.txt","d":false,"s":12,"t":1700000000000},)"
            R"({"n":"dir","d":true,"s":-1,"t":0,"m":"rwxr-xr-x"},)"
            R"({"n":"link","d":false,"s":3,"t":5,"l":true},)"
            R"({"n":"both\u003c\u003e","d":true,"s":0,"t":0,"m":"rw-------","l":true})"
            R"(],"event":"entries","id":1})");
  EXPECT_EQ(encode(std::vector<entry>{}), "[]");
}

TEST(JsonEncode, Base64BytesBecomePaddedString) {
  // Sixteen bytes are five groups of three and one byte over, so the text is 24 characters long
  // and ends in two padding signs.
  const std::string raw = "any carnal pleas";
  object event{{"b64", base64Bytes{std::as_bytes(std::span(raw))}}, {"event", "data"}, {"id", 9}};
  EXPECT_EQ(encode(event), R"({"b64":"YW55IGNhcm5hbCBwbGVhcw==","event":"data","id":9})");
  EXPECT_EQ(encode(base64Bytes{}), R"("")");
}

TEST(JsonEncode, AppendsToExistingText) {
  std::string out = "prefix";
  encode(object{{"a", 1}}, out);
  EXPECT_EQ(out, R"(prefix{"a":1})");
}

}  // namespace
}  // namespace tavik::json
