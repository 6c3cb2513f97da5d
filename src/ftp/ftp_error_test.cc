#include "ftp/ftp_error.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

// The wire code and message a reply error gives the user; the code alone decides.
TEST(FtpReplyError, TellsTheUserByReplyCode) {
  struct {
    error err;
    std::string code, message;
  } cases[] = {
      {ftpReplyError(421, " \n "), "session", "The server closed the connection (no details)."},
      {ftpReplyError(421, "Too many users"), "session",
       "The server closed the connection (Too many users)."},
      {ftpReplyError(452, "disk full"), "generic", "The server has no more room: disk full"},
      {ftpReplyError(552, "quota"), "generic", "The server has no more room: quota"},
      {ftpReplyError(550, "No such file\nor folder"), "generic",
       "The server says no (550): No such file or folder"},
      {ftpReplyError(553, "bad name"), "generic", "The server does not accept this name: bad name"},
      {ftpReplyError(226, "Transfer complete"), "generic",
       "The server answered 226: Transfer complete"},
      {ftpReplyError(550, std::string(3 << 20, 'h')), "generic",
       "The server says no (550): " + std::string(160, 'h') + "..."},
      // Wrapped in other errors, one of them a lost connection, the reply still decides.
      {wrapError("list /: ", ftpReplyError(550, "nope")), "generic",
       "The server says no (550): nope"},
      {withCause(errorKind::kEndOfStream, "connection lost", ftpReplyError(500, "x")), "generic",
       "The server answered 500: x"},
  };
  for (const auto& c : cases) {
    const auto* op = c.err.findPayload<opErrorData>();
    ASSERT_NE(op, nullptr) << c.message;
    EXPECT_EQ(op->code, c.code) << c.message;
    EXPECT_EQ(op->message, c.message);
  }
}

TEST(FtpReplyError, ARefusedLoginIsAnAuthRefusal) {
  for (int code : {530, 532}) {
    const error e = ftpReplyError(code, "Login incorrect, user root");
    EXPECT_EQ(e.kind(), errorKind::kAuthRefused);
    EXPECT_EQ(e.findPayload<opErrorData>(), nullptr);
    ASSERT_NE(ftpReplyOf(e), nullptr);
    EXPECT_EQ(ftpReplyOf(e)->code, code);
  }
}

// The text is the reply as servers write it, and the reply stays reachable through
// every wrapper for the code that decides by reply code.
TEST(FtpReplyError, KeepsTheReply) {
  EXPECT_EQ(ftpReplyError(530, "Login incorrect.").text(), "530 Login incorrect.");
  const error multi = ftpReplyError(451, "first\nsecond");
  EXPECT_EQ(multi.text(), "451 first\nsecond");
  const ftpReplyData* reply = ftpReplyOf(wrapError("stor: ", multi));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, 451);
  EXPECT_EQ(reply->text, "first\nsecond");
  EXPECT_EQ(ftpReplyOf(error(errorKind::kTimeout, "i/o timeout")), nullptr);
}

TEST(CleanFTPText, OneLineTrimmedOrNoDetails) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "no details"},
      {" \n\t\r\n", "no details"},
      {"  Quota exceeded.\n", "Quota exceeded."},
      {"first\nsecond\nthird", "first second third"},
      // Carriage returns and tabs inside stay; only line feeds become blanks.
      {"a\r\nb\tc", "a\r b\tc"},
      {std::string(160, 'z'), std::string(160, 'z')},
      // A reply of any length is cut like every text a server chose, never inside a
      // character, and its other white space still stays.
      {std::string(300, 'z'), std::string(160, 'z') + "..."},
      {"a\t" + std::string(156, 'z') + "\u00e9" + std::string(3 << 20, 'z'),
       "a\t" + std::string(156, 'z') + "\u00e9..."},
      {std::string(159, 'z') + "\u00e9z", std::string(159, 'z') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFTPText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavik
