#include "base/error.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(error, ChainIsWalkedOutermostFirst) {
  const error reply = ftpReplyError(550, "No such file");
  const error timeout = withCause(errorKind::kTimeout, "i/o timeout", reply);
  const error wrapped = wrapError("listing /a failed: ", timeout);
  const error outer = wrapError("again: ", wrapped);

  EXPECT_EQ(outer.text(), "again: listing /a failed: i/o timeout");
  EXPECT_EQ(outer.kind(), errorKind::kPlain);
  EXPECT_TRUE(outer.holds(errorKind::kFtpReply));
  EXPECT_TRUE(outer.holds(errorKind::kTimeout));
  EXPECT_FALSE(outer.holds(errorKind::kCancelled));
  ASSERT_NE(outer.find(errorKind::kTimeout), nullptr);
  EXPECT_EQ(outer.find(errorKind::kTimeout)->text(), "i/o timeout");
  // The outermost plain error is the error itself.
  EXPECT_EQ(outer.find(errorKind::kPlain), &outer);

  const ftpReplyData* data = outer.findPayload<ftpReplyData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->code, 550);
  EXPECT_EQ(data->text, "No such file");
  EXPECT_EQ(outer.findPayload<sftpStatusData>(), nullptr);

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
      {ftpReplyError(530, "Login incorrect."), "530 Login incorrect.", errorKind::kFtpReply},
      {ftpReplyError(451, "first\nsecond"), "451 first\nsecond", errorKind::kFtpReply},
      {sftpStatusError(2, "No such file"), R"(sftp: "No such file" (SSH_FX_NO_SUCH_FILE))",
       errorKind::kSftpStatus},
      // The server's message is shortened: white space folded, a long one cut.
      {sftpStatusError(4, "say \"no\"\n\tnow\n"), R"(sftp: "say \"no\" now" (SSH_FX_FAILURE))",
       errorKind::kSftpStatus},
      {sftpStatusError(4, std::string(3 << 20, 'm')),
       "sftp: \"" + std::string(160, 'm') + "...\" (SSH_FX_FAILURE)", errorKind::kSftpStatus},
      {sftpStatusError(99, ""), R"(sftp: "" (SSH_FX_UNKNOWN(99)))", errorKind::kSftpStatus},
      {exitStatusError(1, "", ""), "Process exited with status 1", errorKind::kExitStatus},
      {exitStatusError(2, "", std::string(5000, 'k')),
       "Process exited with status 2. Reason was: " + std::string(160, 'k') + "...",
       errorKind::kExitStatus},
      {exitStatusError(255, "TERM", "killed"),
       "Process exited with status 255 from signal TERM. Reason was: killed",
       errorKind::kExitStatus},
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

TEST(error, SftpStatusNames) {
  const char* names[] = {"SSH_FX_OK",
                         "SSH_FX_EOF",
                         "SSH_FX_NO_SUCH_FILE",
                         "SSH_FX_PERMISSION_DENIED",
                         "SSH_FX_FAILURE",
                         "SSH_FX_BAD_MESSAGE",
                         "SSH_FX_NO_CONNECTION",
                         "SSH_FX_CONNECTION_LOST",
                         "SSH_FX_OP_UNSUPPORTED"};
  for (std::uint32_t i = 0; i < std::size(names); ++i) EXPECT_EQ(sftpStatusName(i), names[i]);
  EXPECT_EQ(sftpStatusName(9), "SSH_FX_UNKNOWN(9)");
  EXPECT_EQ(sftpStatusName(4294967295u), "SSH_FX_UNKNOWN(4294967295)");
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
