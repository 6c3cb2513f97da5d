/*
 * Checks the decoder, the frame reader and the writer through their public calls, with in-memory
 * streams standing where the pipes would be. The decoder tests run tables of bodies through
 * decodeMessage() and compare fields or expect a refusal. The framing tests build input with
 * header() and frame(), which do not use the writer's own length code, and feed it to a
 * frameReader in pieces of a chosen size. The writer tests send JSON values into a stream that
 * records what arrives; the concurrent one then reads the recording back through the reader and
 * the decoder. The last test lends memory instead of copying it and compares buffer addresses, so
 * it depends on when the writer takes a buffer back.
 */
#include "host/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace tavik {
namespace {

// ---- decodeMessage ------------------------------------------------------------

TEST(DecodeMessage, FillsEveryField) {
  // The line breaks inside the raw string fall between members, where they count as white space.
  // Integer members have values that differ from each other, so two swapped entries in the field
  // table would show up as wrong numbers.
  const std::string_view body = R"({"id":1,"op":"open","target":2,"session":"s","kind":"sftp",
      "host":"h","port":22,"user":"u","password":"p","keyPath":"/k","tls":"implicit",
      "noEpsv":true,"trusted":["a",null,"b"],"path":"/p","from":"/f","to":"/t","dir":true,
      "offset":3,"size":4,"credit":5,"chunk":6,"b64":"Zg==","bytes":7,"n":8,
      "proxy":"socks5://x"})";
  auto m = decodeMessage(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, 1);
  EXPECT_EQ(m->Op, "open");
  EXPECT_EQ(m->Target, 2);
  EXPECT_EQ(m->Session, "s");
  EXPECT_EQ(m->Kind, "sftp");
  EXPECT_EQ(m->Host, "h");
  EXPECT_EQ(m->Port, 22);
  EXPECT_EQ(m->User, "u");
  EXPECT_EQ(m->Password, "p");
  EXPECT_EQ(m->KeyPath, "/k");
  EXPECT_EQ(m->TLS, "implicit");
  EXPECT_TRUE(m->NoEPSV);
  EXPECT_EQ(m->Proxy, "socks5://x");
  // A null in the list keeps its place: the parser has already appended an empty string for the
  // item and leaves it as it is.
  EXPECT_EQ(m->Trusted, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(m->Path, "/p");
  EXPECT_EQ(m->From, "/f");
  EXPECT_EQ(m->To, "/t");
  EXPECT_TRUE(m->Dir);
  EXPECT_EQ(m->Offset, 3);
  EXPECT_EQ(m->Size, 4);
  EXPECT_EQ(m->Credit, 5);
  EXPECT_EQ(m->Chunk, 6);
  // The text is an offset and a size, so it has to be resolved against the same body that was
  // decoded.
  EXPECT_EQ(m->B64.in(body), "Zg==");
  EXPECT_EQ(m->Bytes, 7);
  EXPECT_EQ(m->N, 8);
}

// Bodies that decode, and what they decode to (id, op, path).
TEST(DecodeMessage, Accepted) {
  struct {
    std::string_view body;
    std::int64_t id;
    // An expected path may contain a NUL, so that case gives its length explicitly; a plain
    // literal would end at the first NUL.
    std::string op, path;
  } cases[] = {
      {"null", 0, "", ""},
      {"{}", 0, "", ""},
      {" \t\r\n{ } \n", 0, "", ""},
      {" null ", 0, "", ""},
      {R"({"ID":5,"OP":"list"})", 5, "list", ""},
      {R"({"Id":5,"oP":"list","PATH":"/x"})", 5, "list", "/x"},
      {"{\"i\\u0064\":5}", 5, "", ""},         // escaped name
      {R"({"op":"a","Op":"b"})", 0, "b", ""},  // later duplicate wins
      {R"({"Op":"b","op":"a"})", 0, "a", ""},
      {R"({"id":1,"id":2})", 2, "", ""},
      {R"({"id":3,"id":null})", 3, "", ""},  // null leaves the field alone
      {R"({"path":"/a","path":null,"op":null})", 0, "", "/a"},
      {R"({"id":-0})", 0, "", ""},
      {R"({"id":9223372036854775807})", 9223372036854775807, "", ""},
      {R"({"id":-9223372036854775808})", INT64_MIN, "", ""},
      {R"({"id":0,"extra":{"a":[1,2.5e-3,-0.1,true,false,null,"s",{}]},"more":[]})", 0, "", ""},
      {R"({"unknown":"\"\\\/\b\f\n\r\t\u00e9"})", 0, "", ""},
      {R"({"path":"a\/b\\c\"d"})", 0, "", "a/b\\c\"d"},
      {R"({"path":"\u0000\u001f"})", 0, "", std::string("\0\x1f", 2)},
      {R"({"path":"tab\tnl\ncr\rbs\bff\f"})", 0, "", "tab\tnl\ncr\rbs\bff\f"},
      {R"({"path":"\u00e9\u20ac\ud83d\ude00"})", 0, "", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"{\"path\":\"caf\xc3\xa9\x7f\"}", 0, "", "caf\xc3\xa9\x7f"},
      // Lone surrogates and invalid UTF-8 each become U+FFFD.
      {R"({"path":"\ud800x"})", 0, "", "\xef\xbf\xbdx"},
      {R"({"path":"\udc00"})", 0, "", "\xef\xbf\xbd"},
      {R"({"path":"\ud800\u0041"})", 0, "",
       "\xef\xbf\xbd"
       "A"},
      {R"({"path":"\ud800\ud800\udc00"})", 0, "", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"{\"path\":\"a\xff"
       "b\xc3\"}",
       0, "",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"{\"path\":\"\xed\xa0\x80\"}", 0, "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.body);
    // Stops at the first body that is refused, because the next lines dereference the result.
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ(m->ID, c.id) << c.body;
    EXPECT_EQ(m->Op, c.op) << c.body;
    EXPECT_EQ(m->Path, c.path) << c.body;
  }
}

TEST(DecodeMessage, FoldedNamesReachTheirField) {
  // A folded and an exact name address the same field, so the later one wins.
  auto m = decodeMessage(R"({"KIND":"ftp","kind":"sftp"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, "sftp");
  // "keypath" matches "keyPath" only by folding; "noepsv" likewise.
  m = decodeMessage(R"({"keypath":"/k","NOEPSV":true})");
  ASSERT_TRUE(m);
  // No key equals "keypath" exactly, so the lookup's first pass finds nothing and the second,
  // folding pass supplies the field.
  EXPECT_EQ(m->KeyPath, "/k");
  EXPECT_TRUE(m->NoEPSV);
  // Unicode case folding maps the Kelvin sign to "k" and the long s to "s".
  m = decodeMessage(
      "{\"\xe2\x84\xaaIND\":\"ftps\",\"\xc5\xbf"
      "ession\":\"s1\"}");
  // The name bytes e2 84 aa are U+212A and c5 bf are U+017F. The literal is split before "ession"
  // because 'e' is a hex digit and would be read as part of the \xbf escape.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, "ftps");
  EXPECT_EQ(m->Session, "s1");
  // Other non-ASCII letters do not fold to ASCII ones: this is an unknown member.
  m = decodeMessage(
      "{\"\xc3\xaf"
      "d\":5}");
  ASSERT_TRUE(m);
  // The body still decodes: the unknown member's value is checked and skipped, and the integer
  // keeps its default.
  EXPECT_EQ(m->ID, 0);
}

TEST(DecodeMessage, Refused) {
  struct {
    // The decoder gives no reason for a refusal, so `why` serves only to label a failing case. The
    // NUL case needs its explicit length of 9, eight bytes of JSON and the NUL, or the view would
    // stop before the byte under test.
    std::string_view body, why;
  } cases[] = {
      {"", "empty body"},
      {"   ", "only white space"},
      {"[]", "array at the top"},
      {"\"x\"", "string at the top"},
      {"5", "number at the top"},
      {"true", "boolean at the top"},
      {"{} {}", "two values"},
      {"{}x", "trailing garbage"},
      {"nullx", "trailing garbage after null"},
      {"{", "unclosed object"},
      {R"({"id":1)", "unclosed object after a member"},
      {R"({"id":1,})", "trailing comma"},
      {R"({"id" 1})", "missing colon"},
      {R"({id:1})", "unquoted name"},
      {R"({'id':1})", "single quotes"},
      {std::string_view("{\"id\":1}\0", 9), "NUL after the value"},
      {R"({"id":"5"})", "string for an integer"},
      {R"({"id":5.5})", "fraction"},
      {R"({"id":5.0})", "fraction of zero"},
      {R"({"id":1e2})", "exponent"},
      {R"({"id":1E2})", "capital exponent"},
      {R"({"id":9223372036854775808})", "above int64"},
      {R"({"id":-9223372036854775809})", "below int64"},
      {R"({"id":99999999999999999999})", "far above int64"},
      {R"({"id":01})", "leading zero"},
      {R"({"id":-})", "lone minus"},
      {R"({"id":+1})", "plus sign"},
      {R"({"id":true})", "boolean for an integer"},
      {R"({"id":[]})", "array for an integer"},
      {R"({"path":5})", "number for a string"},
      {R"({"path":true})", "boolean for a string"},
      {R"({"path":{}})", "object for a string"},
      {R"({"trusted":{}})", "object for a list"},
      {R"({"trusted":"a"})", "string for a list"},
      {R"({"trusted":[1]})", "number in the list"},
      {R"({"trusted":[["a"]]})", "list in the list"},
      {R"({"trusted":["a",]})", "trailing comma in the list"},
      {R"({"noEpsv":1})", "number for a boolean"},
      {R"({"dir":"true"})", "string for a boolean"},
      {R"({"size":"1"})", "string for an unread integer field"},
      {R"({"chunk":1.5})", "fraction in an unread integer field"},
      {R"({"bytes":[]})", "array in an unread integer field"},
      {"{\"path\":\"a\nb\"}", "raw line feed in a string"},
      {"{\"path\":\"a\x01\"}", "raw control character in a string"},
      {R"({"path":"\x41"})", "unknown escape"},
      {R"({"path":"\u12"})", "short unicode escape"},
      {R"({"path":"\u12G4"})", "bad hex digit"},
      {R"({"path":"abc)", "unterminated string"},
      {R"({"path":"abc\)", "backslash at the end"},
      {R"({"x":[1,2})", "unclosed array in an unknown member"},
      {R"({"x":{"a" 1}})", "missing colon in an unknown member"},
      {R"({"x":{1:2}})", "number as a name in an unknown member"},
      {R"({"x":tru})", "broken literal in an unknown member"},
      {R"({"x":NaN})", "NaN in an unknown member"},
      {R"({"x":1.})", "fraction without digits"},
      {R"({"x":1e})", "exponent without digits"},
      {R"({"x":.5})", "no integer part"},
      {R"({"x":"\q"})", "bad escape in an unknown member"},
      {"{\"x\":\"\t\"}", "raw tab in an unknown member"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeMessage(c.body)) << c.why << ": " << c.body;
  }
}

TEST(DecodeMessage, DeepNestingOfUnknownMembersIsBounded) {
  // The top-level object counts as the first level; 10,000 levels in all are fine.
  auto nested = [](std::size_t levels) {
    // The brackets are balanced at any depth, so nothing but the depth limit can refuse the
    // result.
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // Skipping starts at depth 1 for the top-level object. The 9,999th array is checked as 1 + 9,998
  // + 1 = 10,000, which is not above the limit; one more array makes 10,001 and is refused.
  EXPECT_TRUE(decodeMessage(nested(9'999)));
  EXPECT_FALSE(decodeMessage(nested(10'000)));
  // Far deeper input must neither crash nor be accepted.
  EXPECT_FALSE(decodeMessage(nested(1'000'000)));
  // The same limit for objects, where each level also has a name to pass over before its value.
  std::string objects = R"({"x":)";
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += '1';
  // One closing brace for each of the 100,000 inner objects and one for the outermost, so the text
  // is well formed apart from its depth.
  objects.append(100'001, '}');
  EXPECT_FALSE(decodeMessage(objects));
}

// Strings are scanned many bytes at a time: whatever needs care must be found at
// any offset within or across those steps.
TEST(DecodeMessage, SpecialBytesFoundAtEveryOffset) {
  struct {
    std::string_view raw, decoded;
  } specials[] = {
      {R"(\n)", "\n"},          {R"(\")", "\""},          {R"(\u0041)", "A"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"},
  };
  // Past two steps of 64 bytes, in a plain string and in a chunk's text.
  for (std::size_t at = 0; at < 140; ++at) {
    // The run after the special byte keeps it away from the closing quote, so a scan that jumps
    // over it would go on through ordinary letters and give a wrong text.
    const std::string before(at, 'a'), after(37, 'b');
    for (const auto& sp : specials) {
      const std::string text = before + std::string(sp.raw) + after;
      const std::string want = before + std::string(sp.decoded) + after;
      auto m = decodeMessage(R"({"path":")" + text + R"("})");
      ASSERT_TRUE(m) << at << " " << sp.raw;
      EXPECT_EQ(m->Path, want) << at << " " << sp.raw;
      // Kept in a variable because in() may return a view into it, which has to stay valid for the
      // comparison.
      const std::string chunk = R"({"b64":")" + text + R"("})";
      m = decodeMessage(chunk);
      ASSERT_TRUE(m) << at << " " << sp.raw;
      // Some of these specials leave the text located in the body and others have it decoded into
      // its own string; in() hides the difference, so one expectation covers both.
      EXPECT_EQ(m->B64.in(chunk), want) << at << " " << sp.raw;
    }
    for (const char* name : {"path", "b64"}) {
      const std::string head = R"({")" + std::string(name) + R"(":")";
      // For a chunk this needs two refusals: when the text cannot merely be located, the parser
      // tries the decoding scan, which must reject the raw control byte too.
      EXPECT_FALSE(decodeMessage(head + before + "\x1f" + after + R"("})")) << at << name;
      // Without a closing quote the scan has to stop at the end of the body, wherever that falls
      // within a step.
      EXPECT_FALSE(decodeMessage(head + before + after)) << at << name;
    }
  }
}

TEST(DecodeMessage, LongBase64StringArrivesWhole) {
  std::string b64(4 << 20, 'A');
  // The step of 97 leaves remainder 1 when divided by 8, so successive hits take successive
  // characters: 0 gives '+', 97 gives '/', 194 gives '0'. All eight are used in turn.
  for (std::size_t i = 0; i < b64.size(); i += 97) b64[i] = "+/09azAZ"[i % 8];
  // The long text comes first, so the members behind it are reached only if the scan ends exactly
  // at its closing quote.
  const std::string body = R"({"b64":")" + b64 + R"(","op":"chunk","target":12})";
  auto m = decodeMessage(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->B64.in(body), b64);
  // Located in the body, not copied out of it.
  EXPECT_FALSE(m->B64.unescaped);
  EXPECT_EQ(m->Op, "chunk");
  EXPECT_EQ(m->Target, 12);
}

// A chunk's text is located in the body unless it has escapes; either way the wire's
// rules hold for it as for any string.
TEST(DecodeMessage, ChunkTextWithAndWithoutEscapes) {
  struct {
    std::string_view body;
    std::string_view text;
    // Whether the text is expected in a string of its own rather than located in the body.
    bool copied;
  } cases[] = {
      {R"({"b64":"QUJD"})", "QUJD", false},
      {R"({"b64":""})", "", false},
      {R"({"b64":"QU\u004aD\/w=="})", "QUJD/w==", true},
      {R"({"b64":"Q\nQ=="})", "Q\nQ==", true},
      {R"({"b64":"\u0051Q==","B64":"Qg=="})", "Qg==", false},  // later duplicate wins
      {R"({"b64":"QQ==","b64":"\u0051g=="})", "Qg==", true},
      {R"({"b64":"QQ==","b64":null})", "QQ==", false},  // null leaves it alone
      {"{\"b64\":\"Q\xffQ==\"}", "Q\xef\xbf\xbdQ==", true},
  };
  for (const auto& c : cases) {
    auto m = decodeMessage(c.body);
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ(m->B64.in(c.body), c.text) << c.body;
    // Matters most for duplicates: in() prefers the decoded string, so an escaped first value must
    // be dropped when a plain second one replaces it, or the old text would still be returned.
    EXPECT_EQ(m->B64.unescaped.has_value(), c.copied) << c.body;
  }
  EXPECT_FALSE(decodeMessage(R"({"b64":"QUJD)"));
  EXPECT_FALSE(decodeMessage(R"({"b64":"QU\x"})"));
}

// ---- framing ----------------------------------------------------------------

// An input that hands out its bytes in pieces of at most `piece` bytes.
class memoryInput : public inputStream {
 public:
  explicit memoryInput(std::string data, std::size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  // The end is reported only on a call made after the last byte was handed out, never together
  // with data. A read may return fewer bytes than asked for, and the reader has to loop.
  result<std::size_t> read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return fail(endOfStreamError());
    const std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Overrides write() alone. The writer calls lend(), taken() and written(), which here are the base
// class's, so the counts below also cover the way from lend() to write().
class memoryOutput : public outputStream {
 public:
  status write(std::span<const std::byte> data) override {
    // Counted before the failure check, so a refused attempt is counted as well; the sticky-error
    // test relies on this.
    ++writes;
    if (failure) return fail(*failure);
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text;
  int writes = 0;
  std::optional<error> failure;
};

// Lowest byte first: 600,000 is 0x000927C0 and becomes c0 27 09 00. The braces build the string
// from four characters, so zero bytes are kept.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

std::string frame(std::string_view body) {
  return header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

TEST(FrameReader, ReadsFramesInAnyPieces) {
  // With unlimited pieces the first read fills the 262,144-byte buffer with 26 bytes of earlier
  // frames and headers and 262,118 of this body. The 337,882 left are more than a buffer holds and
  // are read straight into the body.
  const std::string big(600'000, 'x');  // larger than the reader's buffer
  const std::string input = frame(R"({"op":"hello"})") + frame("") + frame(big) + frame("{}");
  // Pieces of one and three bytes split the headers as well as the bodies.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
    memoryInput in(input, piece);
    frameReader reader(in);
    std::vector<std::string> bodies;
    // Declared outside the loop because the error that ends it is examined afterwards.
    result<std::string_view> body;
    while ((body = reader.readMessage())) {
      // The large body is taken over whole; the next one goes into a spare that
      // still holds old bytes.
      const bool take = body->size() == big.size();
      // A body that is not taken over must be copied, since its view lasts only until the next
      // readMessage(). After the takeover the reader's string is the 50-byte spare, which has to
      // shrink to the two bytes of "{}".
      bodies.push_back(take ? reader.takeBody(std::string(50, 'o')) : std::string(*body));
    }
    // The input stops exactly between frames, so this is the ordinary end and not a truncation.
    EXPECT_EQ(body.error().kind(), errorKind::kEndOfStream) << piece;
    ASSERT_EQ(bodies.size(), 4u) << piece;
    EXPECT_EQ(bodies[0], R"({"op":"hello"})");
    EXPECT_EQ(bodies[1], "");
    EXPECT_EQ(bodies[2], big);
    EXPECT_EQ(bodies[3], "{}");
  }
}

TEST(FrameReader, SizeLimitIsExact) {
  {
    // The limit itself is allowed; only a greater length is refused.
    memoryInput in(frame(std::string(kMaxIncomingFrame, 'a')));
    frameReader reader(in);
    auto body = reader.readMessage();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), kMaxIncomingFrame);
  }
  {
    // The body is not read: what follows the header is another frame's.
    memoryInput in(header(kMaxIncomingFrame + 1) + frame("{}"));
    frameReader reader(in);
    auto body = reader.readMessage();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), "message of 33554433 bytes is too large");
    // All header bytes are 0xFF, which are negative where char is signed. The length comes out as
    // 4294967295 only because the bytes are widened as unsigned.
    memoryInput huge(header(0xFFFFFFFF));
    EXPECT_EQ(frameReader(huge).readMessage().error().text(),
              "message of 4294967295 bytes is too large");
  }
}

TEST(FrameReader, EndsOfInput) {
  // The header-only case has no body byte at all, so the fill reports a plain end of stream and
  // readMessage() turns it into a truncation. In the last case 262,140 body bytes come from the
  // first buffer and 37,860 from the second, then the input ends 100,000 short.
  struct {
    std::string input;
    errorKind want;
  } cases[] = {
      {"", errorKind::kEndOfStream},
      {header(5).substr(0, 1), errorKind::kUnexpectedEndOfStream},
      {header(5).substr(0, 2), errorKind::kUnexpectedEndOfStream},
      {header(5).substr(0, 3), errorKind::kUnexpectedEndOfStream},
      {header(5), errorKind::kUnexpectedEndOfStream},
      {header(5) + "abc", errorKind::kUnexpectedEndOfStream},
      {header(400'000) + std::string(300'000, 'a'), errorKind::kUnexpectedEndOfStream},
  };
  for (const auto& c : cases) {
    memoryInput in(c.input);
    // The reader is a temporary, so a body view would dangle after this statement; only the error
    // is used.
    auto body = frameReader(in).readMessage();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind(), c.want) << c.input.size();
  }
}

TEST(FrameReader, PassesOtherReadErrorsOn) {
  struct failingInput : inputStream {
    // An error of another kind must come through unchanged, not be turned into an end of stream.
    result<std::size_t> read(std::span<std::byte>) override { return fail("read failed"); }
  } in;
  auto body = frameReader(in).readMessage();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "read failed");
}

// A string member whose value makes the encoded text exactly `length` bytes.
json::object textOfLength(std::size_t length) {
  // The empty form {"s":""} takes 8 bytes, and 'x' needs no escape, so each added character adds
  // one byte. A length below 8 would wrap around in the subtraction.
  const std::size_t overhead = std::string(R"({"s":""})").size();
  return json::object{{"s", std::string(length - overhead, 'x')}};
}

TEST(Writer, WritesHeaderAndTextInOneWrite) {
  memoryOutput out;
  writer w(out);
  ASSERT_TRUE(w.send(json::object{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(out.text, frame(R"({"id":1,"ok":true})"));
  // A frame written as header and text separately would count two.
  EXPECT_EQ(out.writes, 1);
}

TEST(Writer, SizeLimitIsExact) {
  memoryOutput out;
  writer w(out);
  ASSERT_TRUE(w.send(textOfLength(kMaxOutgoingText)));
  // The limit applies to the text alone; the 4 header bytes come on top.
  EXPECT_EQ(out.text.size(), 4 + kMaxOutgoingText);
  EXPECT_EQ(out.text.substr(0, 4), header(kMaxOutgoingText));

  out.text.clear();
  auto st = w.send(textOfLength(kMaxOutgoingText + 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "message of 1047553 bytes is too large for Chrome");
  // The size is checked before the stream is touched, so not even a header goes out.
  EXPECT_EQ(out.text, "");
  // The refusal does not stick: the pipe is still in step.
  EXPECT_TRUE(w.send(json::object{}));
  EXPECT_EQ(out.text, frame("{}"));
}

TEST(Writer, FirstWriteErrorSticks) {
  memoryOutput out;
  writer w(out);
  out.failure = error(errorKind::kBrokenPipe, "write /dev/stdout: Broken pipe");
  auto first = w.send(json::object{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), errorKind::kBrokenPipe);
  // The stream would accept data again from here on, so the next failure can come only from the
  // error the writer remembered.
  out.failure.reset();
  auto later = w.send(json::object{});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "write /dev/stdout: Broken pipe");
  // Still one attempt: the second send returned before reaching the stream.
  EXPECT_EQ(out.writes, 1);
  EXPECT_EQ(out.text, "");
}

TEST(Writer, ConcurrentFramesStayWhole) {
  // This stream has no lock of its own; its string and counter are protected by the writer's mutex
  // alone.
  memoryOutput out;
  writer w(out);
  constexpr int kThreads = 4, kFrames = 200;
  {
    // The enclosing block ends the threads' lifetime: each jthread joins in its destructor, so the
    // recorded text is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value, because the loop changes its variable while
      // earlier threads are running.
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kFrames; ++i) {
          // The padding is 0, 100, 200 or 300 bytes depending on the thread. Mixed frames of
          // different lengths would put the reader out of step and spoil the counts.
          ASSERT_TRUE(w.send(json::object{{"id", t}, {"pad", std::string(100 * t, 'p')}}));
        }
      });
    }
  }
  memoryInput in(out.text);
  frameReader reader(in);
  int counts[kThreads] = {};
  result<std::string_view> body;
  while ((body = reader.readMessage())) {
    auto m = decodeMessage(std::string(*body));
    ASSERT_TRUE(m);
    // Guards the array index in the next line.
    ASSERT_LT(m->ID, kThreads);
    ++counts[m->ID];
  }
  for (int c : counts) EXPECT_EQ(c, kFrames);
}

// Takes the writer's memory instead of a copy, as a pipe filled by vmsplice does. The
// reader takes bytes only when the test says so.
class lendingOutput : public outputStream {
 public:
  // The span points into the writer's own buffer, while `bytes` is a copy to compare it with
  // later.
  struct loan {
    std::span<const std::byte> memory;
    std::string bytes;  // what the memory held when it was lent
    std::uint64_t end;
  };

  // Advances the same position as lend(), so that loan ends remain positions in one stream.
  status write(std::span<const std::byte> data) override {
    position += data.size();
    return {};
  }
  result<bool> lend(std::span<const std::byte> data) override {
    position += data.size();
    loans.push_back(
        {data, std::string(reinterpret_cast<const char*>(data.data()), data.size()), position});
    // True means the memory is still in use, which makes the writer hold the buffer until taken()
    // reaches its end.
    return true;
  }
  std::uint64_t taken() override { return takenBytes; }
  std::uint64_t written() override { return position; }

  // How many loans the reader has not taken yet and whose memory changed meanwhile.
  int spoiled() const {
    int n = 0;
    for (const loan& l : loans) {
      // The position is tested first so that the memory of a taken loan is not read: the writer
      // may already have put another frame there.
      if (l.end > takenBytes && std::memcmp(l.memory.data(), l.bytes.data(), l.bytes.size()) != 0) {
        ++n;
      }
    }
    return n;
  }

  std::vector<loan> loans;
  std::uint64_t position = 0;
  std::uint64_t takenBytes = 0;
};

TEST(Writer, LentMemoryStaysUntilTakenAndIsThenUsedAgain) {
  lendingOutput out;
  // Declared after the stream and so destroyed before it, which the destructor needs because it
  // asks the stream how much was taken. At the end nine loans are still untaken, and their buffers
  // are kept until the process exits.
  writer w(out);
  auto sendFrames = [&](char first, int n) {
    for (int i = 0; i < n; ++i) {
      // A different letter for each frame makes any overwriting visible. At 100,000 bytes the text
      // is on the heap, so moving the string between the writer's lists keeps its address.
      ASSERT_TRUE(
          w.send(json::object{{"pad", std::string(100'000, static_cast<char>(first + i))}}));
    }
  };
  // Nothing has been taken yet, so none of these sends finds a buffer to use again and each gets
  // its own.
  sendFrames('a', 6);
  EXPECT_EQ(out.spoiled(), 0);

  // The reader takes the first three frames: only their memory may be used again.
  out.takenBytes = out.loans[2].end;
  // The first of these sends moves the three taken buffers to the free list. It and the next two
  // use them up, and the last three need new memory.
  sendFrames('k', 6);
  EXPECT_EQ(out.spoiled(), 0);
  int reused = 0;
  for (std::size_t later = 6; later < out.loans.size(); ++later) {
    for (std::size_t early = 0; early < 3; ++early) {
      if (out.loans[later].memory.data() == out.loans[early].memory.data()) ++reused;
    }
  }
  // Exactly three: fewer would mean a taken buffer was not used again, more that one was used
  // twice while still lent.
  EXPECT_EQ(reused, 3);
}

}  // namespace
}  // namespace tavik
