#include "base/error.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(Error, ChainIsWalkedOutermostFirst) {
  const Error reply = ftpReplyError(550, "No such file");
  const Error timeout = withCause(ErrorKind::kTimeout, "i/o timeout", reply);
  const Error wrapped = wrapError("listing /a failed: ", timeout);
  const Error outer = wrapError("again: ", wrapped);

  EXPECT_EQ(outer.text(), "again: listing /a failed: i/o timeout");
  EXPECT_EQ(outer.kind(), ErrorKind::kPlain);
  EXPECT_TRUE(outer.holds(ErrorKind::kFtpReply));
  EXPECT_TRUE(outer.holds(ErrorKind::kTimeout));
  EXPECT_FALSE(outer.holds(ErrorKind::kCancelled));
  ASSERT_NE(outer.find(ErrorKind::kTimeout), nullptr);
  EXPECT_EQ(outer.find(ErrorKind::kTimeout)->text(), "i/o timeout");
  // The outermost plain error is the error itself.
  EXPECT_EQ(outer.find(ErrorKind::kPlain), &outer);

  const FtpReplyData* data = outer.findPayload<FtpReplyData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->code, 550);
  EXPECT_EQ(data->text, "No such file");
  EXPECT_EQ(outer.findPayload<SftpStatusData>(), nullptr);

  // The cause stays reachable after the wrapped error is gone.
  const Error survivor = [] {
    const Error inner = cancelledError();
    return wrapError("stopped: ", inner);
  }();
  ASSERT_NE(survivor.cause(), nullptr);
  EXPECT_EQ(survivor.cause()->text(), "context canceled");
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(Error, FindPayloadTakesTheOutermostCarrier) {
  const Error inner = opError("auth", "The password was not accepted.");
  const Error outer = Error(ErrorKind::kOp, "outer", OpErrorData{"session", "Gone."}, &inner);
  const Error top = wrapError("x: ", outer);
  ASSERT_NE(top.findPayload<OpErrorData>(), nullptr);
  EXPECT_EQ(top.findPayload<OpErrorData>()->code, "session");
  EXPECT_EQ(outer.cause()->findPayload<OpErrorData>()->code, "auth");
}

TEST(Error, TextsOfTheDataCarryingErrors) {
  struct {
    Error err;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {opError("auth", "The password was not accepted."), "The password was not accepted.",
       ErrorKind::kOp},
      {ftpReplyError(530, "Login incorrect."), "530 Login incorrect.", ErrorKind::kFtpReply},
      {ftpReplyError(451, "first\nsecond"), "451 first\nsecond", ErrorKind::kFtpReply},
      {sftpStatusError(2, "No such file"), R"(sftp: "No such file" (SSH_FX_NO_SUCH_FILE))",
       ErrorKind::kSftpStatus},
      {sftpStatusError(4, "say \"no\"\n"), R"(sftp: "say \"no\"\n" (SSH_FX_FAILURE))",
       ErrorKind::kSftpStatus},
      {sftpStatusError(99, ""), R"(sftp: "" (SSH_FX_UNKNOWN(99)))", ErrorKind::kSftpStatus},
      {exitStatusError(1, "", ""), "Process exited with status 1", ErrorKind::kExitStatus},
      {exitStatusError(255, "TERM", "killed"),
       "Process exited with status 255 from signal TERM. Reason was: killed",
       ErrorKind::kExitStatus},
      {cancelledError(), "context canceled", ErrorKind::kCancelled},
      {deadlineExceededError(), "context deadline exceeded", ErrorKind::kDeadlineExceeded},
      {endOfStreamError(), "EOF", ErrorKind::kEndOfStream},
      {unexpectedEndOfStreamError(), "unexpected EOF", ErrorKind::kUnexpectedEndOfStream},
      {closedConnectionError(), "use of closed network connection", ErrorKind::kClosedConnection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.kind(), c.kind) << c.text;
  }
  const Error trust = trustError("ab12", "ssh-ed25519", "", "SHA256:xyz");
  const auto* t = trust.findPayload<TrustErrorData>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->fingerprint, "ab12");
  EXPECT_EQ(t->kind, "ssh-ed25519");
  EXPECT_EQ(t->display, "SHA256:xyz");
  EXPECT_EQ(trust.kind(), ErrorKind::kTrust);
}

TEST(Error, SftpStatusNames) {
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

TEST(Error, QuoteEscapesWhatCannotBePrinted) {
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

TEST(Error, CopiesShareTheirNodeAndCrossThreads) {
  const Error a = wrapError("p: ", cancelledError());
  const Error b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&a.text(), &b.text());
  EXPECT_EQ(a.cause(), b.cause());
}

}  // namespace
}  // namespace tavik
