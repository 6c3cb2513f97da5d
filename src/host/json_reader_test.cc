/*
 * Checks the JSON reader from both sides: what it accepts, compared through the encoder's output,
 * and what it refuses, compared by the full error text. Because accepted values are encoded again,
 * a change in the encoder's number format or escaping can fail these tests too. The remaining
 * tests probe the nesting limit and the type names. Error cases fix exact lines and columns, so
 * rewording a message or moving the scanner's fault position means changing the tables here.
 */
#include "host/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::json {
namespace {

// Each valid document reads into the value whose wire encoding is given.
TEST(JsonRead, ValidDocumentsOfEachKind) {
  // The expected side is the encoder's form, not the input's: white space goes, -0.25e2 becomes
  // -25 and "\/" loses its backslash. 9223372036854775808 is a power of two, so a double holds it
  // exactly and prints the same digits.
  struct {
    std::string_view text, encoded;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},  // past 64 bits: a double
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"-0.25e2", "-25"},
      {"2E-3", "0.002"},
      {"1e308", "1e+308"},
      {R"("")", R"("")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( [ 1 , "two" , [ ] , { } , null ] )", R"([1,"two",[],{},null])"},
      // Members in key order; a later duplicate wins.
      {R"({"b": 1, "a": {"c": [true]}, "b": 2})", R"({"a":{"c":[true]},"b":2})"},
      // Escapes, \u of each plane, and a surrogate pair.
      {R"("\" \\ \/ \b \f \n \r \t")", R"("\" \\ / \b \f \n \r \t")"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "\"A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},  // a byte-order mark before the value
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    // An assertion, not an expectation, because the next line dereferences the result. The first
    // failure therefore ends the whole table.
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(encode(*v), c.encoded) << c.text;
  }
}

TEST(JsonRead, NestingUpToTheLimit) {
  const std::size_t n = kMaxReadDepth;
  // The brackets nest exactly kMaxReadDepth deep, with an empty array innermost. This is the last
  // depth that passes, as the reader refuses only what is greater.
  const std::string deep = std::string(n, '[') + std::string(n, ']');
  auto v = read(deep);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(encode(*v), deep);
  // Objects take a separate path through the reader, so they get their own text. The innermost 1
  // is a scalar and adds no level.
  const std::string objects = [&] {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += R"({"a":)";
    return s + "1" + std::string(n, '}');
  }();
  EXPECT_TRUE(read(objects));
}

// Each damaged document fails with what is wrong and where.
TEST(JsonRead, DamagedDocumentsSayWhatAndWhere) {
  struct {
    std::string text, error;
  } cases[] = {
      {"", "the text ends where a value should be at line 1, column 1"},
      {"  \n ", "the text ends where a value should be at line 2, column 2"},
      {R"({"path": )", "the text ends where a value should be at line 1, column 10"},
      {R"({"a": "xyz)", "the text ends inside a string at line 1, column 11"},
      {"{\n  \"a\": [1, 2\n",
       "the text ends where ',' or ']' after an element of an array should "
       "be at line 3, column 1"},
      {"{} x", "'x' where the end of the text after the value should be at line 1, column 4"},
      {"[1] [2]", "'[' where the end of the text after the value should be at line 1, column 5"},
      {"{\"a\" 1}", "'1' where ':' after a member name should be at line 1, column 6"},
      {"{\"a\":1 \"b\":2}",
       "'\"' where ',' or '}' after a member of an object should be at line 1, column 8"},
      {"{'a':1}", "''' where a member name in double quotes should be at line 1, column 2"},
      {"{\"a\":1,}", "'}' where a member name in double quotes should be at line 1, column 8"},
      {"[1,]", "']' where a value should be at line 1, column 4"},
      {"[01]", "'1' where ',' or ']' after an element of an array should be at line 1, column 3"},
      {"True", "'T' where a value should be at line 1, column 1"},
      {"nul",
       "'n' where a value (true, false and null are written in lower case) should be at "
       "line 1, column 1"},
      {"\xff", "byte 0xff where a value should be at line 1, column 1"},
      {"-", "a number without digits at line 1, column 2"},
      {"1.", "a number without digits after its point at line 1, column 3"},
      {"1e+", "a number without digits in its exponent at line 1, column 4"},
      {"[1e999]", "a number beyond the range of a double at line 1, column 2"},
      {"1e-400", "a number beyond the range of a double at line 1, column 1"},
      {"-1" + std::string(400, '0'), "a number beyond the range of a double at line 1, column 1"},
      {R"("a\qb")",
       "an unknown escape (after a backslash come only \" \\ / b f n r t u) at "
       "line 1, column 4"},
      {R"("\u12G4")", "a \\u escape without four hex digits at line 1, column 2"},
      {R"("x\ud83d")", "a \\u escape of half a surrogate pair at line 1, column 3"},
      {R"("\ud83d\u0041")", "a \\u escape of half a surrogate pair at line 1, column 2"},
      {R"("\ude00")", "a \\u escape of half a surrogate pair at line 1, column 2"},
      {"\"tab\there\"",
       "a control character inside a string (write it as an escape) at line 1, "
       "column 5"},
      {"\"\xc3\xa9\xff\"", "invalid UTF-8 inside a string at line 1, column 3"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 inside a string at line 1, column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 inside a string at line 1, column 2"},
      {std::string(kMaxReadDepth + 1, '['),
       "arrays and objects nested more than 1000 levels deep at line 1, column 1001"},
      {"{\"a\":" + std::string(5'000'000, '['),
       "arrays and objects nested more than 1000 levels deep at line 1, column 1005"},
  };
  for (const auto& c : cases) {
    auto v = read(c.text);
    // The result must hold an error before error() is read below. The label is cut to 40
    // characters because one row is five million brackets long.
    ASSERT_FALSE(v) << c.text.substr(0, 40);
    // The table leaves out the "json: " prefix that all errors of the reader share.
    EXPECT_EQ(v.error().text(), "json: " + c.error) << c.text.substr(0, 40);
  }
}

TEST(JsonRead, TypeNames) {
  auto v = read(R"([null, true, 1, 1.5, "s", [], {}])");
  ASSERT_TRUE(v);
  std::string names;
  // 1 is held as an integer and 1.5 as a double, yet both are named "number". A space follows each
  // name, hence the one at the end of the expected text.
  for (const value& item : std::get<array>(v->v)) names += std::string(typeName(item)) + " ";
  EXPECT_EQ(names, "null boolean number number string array object ");
}

}  // namespace
}  // namespace tavik::json
