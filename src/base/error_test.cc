#include "base/error.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

// A payload of a layer above, which base knows nothing of.
struct replyRecord {
  int code = 0;
  std::string text;
};

TEST(error, ChainIsWalkedOutermostFirst) {
  const error reply(errorKind::kPlain, "550 No such file", replyRecord{550, "No such file"});
  const error timeout = withCause(errorKind::kTimeout, "i/o timeout", reply);
  const error wrapped = wrapError("listing /a failed: ", timeout);
  const error outer = wrapError("again: ", wrapped);

  EXPECT_EQ(outer.text(), "again: listing /a failed: i/o timeout");
  EXPECT_EQ(outer.kind(), errorKind::kPlain);
  EXPECT_TRUE(outer.holds(errorKind::kTimeout));
  EXPECT_FALSE(outer.holds(errorKind::kCancelled));
  ASSERT_NE(outer.find(errorKind::kTimeout), nullptr);
  EXPECT_EQ(outer.find(errorKind::kTimeout)->text(), "i/o timeout");
  // The outermost plain error is the error itself.
  EXPECT_EQ(outer.find(errorKind::kPlain), &outer);

  const replyRecord* data = outer.findPayload<replyRecord>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->code, 550);
  EXPECT_EQ(data->text, "No such file");
  EXPECT_EQ(outer.findPayload<opErrorData>(), nullptr);

  // The cause stays reachable after the wrapped error is gone.
  const error survivor = [] {
    const error inner = cancelledError();
    return wrapError("stopped: ", inner);
  }();
  ASSERT_NE(survivor.cause(), nullptr);
  EXPECT_EQ(survivor.cause()->text(), "context canceled");
  EXPECT_EQ(error("plain").cause(), nullptr);
}

TEST(error, FindPayloadTakesTheOutermostCarrier) {
  const error inner = opError("auth", "The password was not accepted.");
  const error outer = error(errorKind::kOp, "outer", opErrorData{"session", "Gone."}, &inner);
  const error top = wrapError("x: ", outer);
  ASSERT_NE(top.findPayload<opErrorData>(), nullptr);
  EXPECT_EQ(top.findPayload<opErrorData>()->code, "session");
  EXPECT_EQ(outer.cause()->findPayload<opErrorData>()->code, "auth");
}

TEST(error, TextsOfTheDataCarryingErrors) {
  struct {
    error err;
    std::string text;
    errorKind kind;
  } cases[] = {
      {opError("auth", "The password was not accepted."), "The password was not accepted.",
       errorKind::kOp},
      {cancelledError(), "context canceled", errorKind::kCancelled},
      {deadlineExceededError(), "context deadline exceeded", errorKind::kDeadlineExceeded},
      {endOfStreamError(), "EOF", errorKind::kEndOfStream},
      {unexpectedEndOfStreamError(), "unexpected EOF", errorKind::kUnexpectedEndOfStream},
      {closedConnectionError(), "use of closed network connection", errorKind::kClosedConnection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.kind(), c.kind) << c.text;
  }
  const error trust = trustError("ab12", "ssh-ed25519", "", "SHA256:xyz");
  const auto* t = trust.findPayload<trustErrorData>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->fingerprint, "ab12");
  EXPECT_EQ(t->kind, "ssh-ed25519");
  EXPECT_EQ(t->display, "SHA256:xyz");
  EXPECT_EQ(trust.kind(), errorKind::kTrust);
}

// One predicate tells a lost connection, wherever its kind is in the chain.
TEST(error, ConnectionLostByKind) {
  for (errorKind kind :
       {errorKind::kEndOfStream, errorKind::kUnexpectedEndOfStream, errorKind::kClosedConnection,
        errorKind::kConnectionReset, errorKind::kBrokenPipe}) {
    EXPECT_TRUE(error(kind, "gone").connectionLost());
    EXPECT_TRUE(wrapError("read: ", error(kind, "gone")).connectionLost());
  }
  for (errorKind kind : {errorKind::kPlain, errorKind::kTimeout, errorKind::kCancelled,
                         errorKind::kConnectionRefused, errorKind::kAuthRefused}) {
    EXPECT_FALSE(wrapError("read: ", error(kind, "connection lost: broken pipe")).connectionLost());
  }
}

TEST(error, QuoteEscapesWhatCannotBePrinted) {
  struct {
    std::string_view in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},                         // invalid bytes, one by one
      {"\xc2\x85\xc2\xad", R"("\u0085\u00ad")"},  // C1 control, soft hyphen
      {"\xe2\x80\xa8", R"("\u2028")"},            // line separator
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},    // private-use plane
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(error, CopiesShareTheirNodeAndCrossThreads) {
  const error a = wrapError("p: ", cancelledError());
  const error b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&a.text(), &b.text());
  EXPECT_EQ(a.cause(), b.cause());
}

TEST(Shorten, FoldsUnicodeWhiteSpaceAndCutsAt160Bytes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \n\n b\tc  ", "a b c"},
      // No-break space, ideographic space and line separator are white space too.
      {"a\u00a0\u00a0b\u3000c\u2028d", "a b c d"},
      // An invalid byte is not white space and stays.
      {"a \xff b", "a \xff b"},
      {std::string(160, 'x'), std::string(160, 'x')},
      {std::string(161, 'x'), std::string(160, 'x') + "..."},
      // Folding comes before the cut: 170 bytes with runs of blanks fit after folding.
      {std::string(80, 'a') + "          " + std::string(79, 'b'),
       std::string(80, 'a') + " " + std::string(79, 'b')},
      // A two-byte character across the cut is dropped whole.
      {std::string(159, 'x') + "\u00e9" + "yyy", std::string(159, 'x') + "..."},
      // A three-byte character that ends exactly at byte 160 stays.
      {std::string(157, 'x') + "\u20ac" + "y", std::string(157, 'x') + "\u20ac..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavik
