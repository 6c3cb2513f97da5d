#include "host/wire_error.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavik {
namespace {

const std::string kLostPrefix = "The connection to the server was lost (";
const std::string kAuthRefused = "The server did not accept the user name or password.";
const std::string kNotFound = "The file or folder was not found.";
const std::string kNotAllowed = "The server does not allow this.";

error systemError(errorKind kind, std::string text) { return error(kind, std::move(text)); }

// Every member of an error object is a string; this view compares them as such.
using members = std::map<std::string, std::string>;
members stringMembers(const json::object& object) {
  members out;
  for (const auto& [key, value] : object) out[key] = std::get<std::string>(value.v);
  return out;
}

struct classifyCase {
  const char* name;
  error err;
  classification want;
};

void PrintTo(const classifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTable : public testing::TestWithParam<classifyCase> {};

TEST_P(ClassifyTable, GivesCodeAndMessage) {
  const classifyCase& c = GetParam();
  EXPECT_EQ(classify(c.err), c.want);
  // wire agrees with classify for everything that carries no code of its own.
  EXPECT_EQ(stringMembers(wire(c.err)),
            (members{{"code", c.want.code}, {"message", c.want.message}}));
}

std::vector<classifyCase> classifyCases() {
  const std::string text200(200, 'x');
  return {
      // Row 1: FTP replies, decided by the reply code alone.
      {"ftp421Empty",
       ftpReplyError(421, " \n "),
       {"session", "The server closed the connection (no details)."}},
      {"ftp421",
       ftpReplyError(421, "Too many users"),
       {"session", "The server closed the connection (Too many users)."}},
      {"ftp452",
       ftpReplyError(452, "disk full"),
       {"generic", "The server has no more room: disk full"}},
      {"ftp552", ftpReplyError(552, "quota"), {"generic", "The server has no more room: quota"}},
      {"ftp530", ftpReplyError(530, "Login incorrect, user root"), {"auth", kAuthRefused}},
      {"ftp532", ftpReplyError(532, "need account"), {"auth", kAuthRefused}},
      {"ftp550TwoLines",
       ftpReplyError(550, "No such file\nor folder"),
       {"generic", "The server says no (550): No such file or folder"}},
      {"ftp553",
       ftpReplyError(553, "bad name"),
       {"generic", "The server does not accept this name: bad name"}},
      {"ftp226",
       ftpReplyError(226, "Transfer complete"),
       {"generic", "The server answered 226: Transfer complete"}},
      // A reply wrapped in other errors, and one that also holds a not-found condition:
      // the reply decides, no later row is tried.
      {"ftpWrapped",
       wrapError("list /: ", ftpReplyError(550, "nope")),
       {"generic", "The server says no (550): nope"}},
      {"ftpOverConnectionLost",
       withCause(errorKind::kEndOfStream, "connection lost", ftpReplyError(500, "x")),
       {"generic", "The server answered 500: x"}},
      // Rows 2 to 4: SFTP statuses.
      {"sftp2", sftpStatusError(2, "No such file"), {"generic", kNotFound}},
      {"sftp3", sftpStatusError(3, "Permission denied"), {"generic", kNotAllowed}},
      {"sftp4",
       sftpStatusError(4, "no room"),
       {"generic", "The server could not do this: sftp: \"no room\" (SSH_FX_FAILURE)"}},
      {"sftp4Escapes",
       sftpStatusError(4, "say \"hi\" \\ ok"),
       {"generic",
        "The server could not do this: sftp: \"say \\\"hi\\\" \\\\ ok\" (SSH_FX_FAILURE)"}},
      {"sftp8FallsThrough",
       sftpStatusError(8, "unsupported"),
       {"generic", "sftp: \"unsupported\" (SSH_FX_OP_UNSUPPORTED)"}},
      {"sftp8OverNotFound",
       withCause(errorKind::kNotFound, "gone", sftpStatusError(8, "x")),
       {"generic", kNotFound}},
      // Rows 5 to 9: system conditions, found anywhere in the chain.
      {"notFound",
       wrapError("open: ", systemError(errorKind::kNotFound, "no such file")),
       {"generic", kNotFound}},
      {"permission",
       systemError(errorKind::kPermission, "access denied"),
       {"generic", kNotAllowed}},
      {"nameResolution",
       systemError(errorKind::kNameResolution, "lookup nowhere.invalid"),
       {"generic",
        "The server name could not be found. Check how it is spelled and that you are online."}},
      {"refused",
       systemError(errorKind::kConnectionRefused, "connect: connection refused"),
       {"generic", "The server refused the connection. Check the address and the port."}},
      {"timeout",
       systemError(errorKind::kTimeout, "i/o timeout"),
       {"generic", "The server did not answer in time."}},
      {"deadline",
       wrapError("dial: ", deadlineExceededError()),
       {"generic", "The server did not answer in time."}},
      // Row 10: the connection was lost, by kind or by words.
      {"eof", endOfStreamError(), {"session", kLostPrefix + "EOF)."}},
      {"unexpectedEof",
       wrapError("read reply: ", unexpectedEndOfStreamError()),
       {"session", kLostPrefix + "read reply: unexpected EOF)."}},
      {"closedConnection",
       closedConnectionError(),
       {"session", kLostPrefix + "use of closed network connection)."}},
      {"reset",
       systemError(errorKind::kConnectionReset, "read: connection reset by peer"),
       {"session", kLostPrefix + "read: connection reset by peer)."}},
      {"brokenPipeKind",
       systemError(errorKind::kBrokenPipe, "write: EPIPE"),
       {"session", kLostPrefix + "write: EPIPE)."}},
      {"connectionLostText",
       error("sftp: connection lost"),
       {"session", kLostPrefix + "sftp: connection lost)."}},
      {"closedText",
       error("x use of closed network connection y"),
       {"session", kLostPrefix + "x use of closed network connection y)."}},
      {"forciblyClosedText",
       error("An existing connection was forcibly closed"),
       {"session", kLostPrefix + "An existing connection was forcibly closed)."}},
      {"brokenPipeText",
       error("write tcp: broken pipe"),
       {"session", kLostPrefix + "write tcp: broken pipe)."}},
      {"brokenPipeCaseSensitive", error("Broken Pipe"), {"generic", "Broken Pipe"}},
      {"lostLongText",
       error("broken pipe" + text200),
       {"session", kLostPrefix + ("broken pipe" + text200).substr(0, 160) + "...)."}},
      {"lostFoldsWhiteSpace",
       systemError(errorKind::kConnectionReset, " reset \n\n by\t  peer\r\nwhile  reading "),
       {"session", kLostPrefix + "reset by peer while reading)."}},
      // Rows 11 to 14.
      {"unknownAuthority",
       systemError(errorKind::kTlsUnknownAuthority, "x509: unknown authority"),
       {"generic", "The certificate of the server is not trusted."}},
      {"nameMismatchIsText",
       systemError(errorKind::kTlsNameMismatch, "x509: wrong name"),
       {"generic", "x509: wrong name"}},
      {"exitStatus", exitStatusError(3, "", ""), {"generic", "Process exited with status 3"}},
      {"exitStatusFull",
       wrapError("sftp: ", exitStatusError(1, "KILL", "bye")),
       {"generic", "Process exited with status 1 from signal KILL. Reason was: bye"}},
      {"unableToAuthenticate",
       error("ssh: unable to authenticate, attempted methods [none password]"),
       {"auth", kAuthRefused}},
      {"noSupportedMethods", error("ssh: no supported methods remain"), {"auth", kAuthRefused}},
      {"nestedTooDeeply",
       error("the folder is nested too deeply"),
       {"generic", "the folder is nested too deeply"}},
      {"longTextUnchanged", error(text200), {"generic", text200}},
      {"hugeFtpReply",
       ftpReplyError(550, std::string(3 << 20, 'h')),
       {"generic", "The server says no (550): " + std::string(160, 'h') + "..."}},
      {"empty", error(""), {"generic", ""}},
  };
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassifyTable, testing::ValuesIn(classifyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Wire, OpErrorWinsWhereverItIs) {
  const members notOpen{{"code", "session"},
                        {"message", "The connection to the server is not open."}};
  error op = opError("session", "The connection to the server is not open.");
  EXPECT_EQ(stringMembers(wire(wrapError("request: ", op))), notOpen);
  // An opError outside a trustError.
  error trust = wrapError("x: ", trustError(std::string(64, 'a'), "tls", "self-signed", ""));
  error both(errorKind::kOp, "Enter the user name.", opErrorData{"auth", "Enter the user name."},
             &trust);
  EXPECT_EQ(stringMembers(wire(both)),
            (members{{"code", "auth"}, {"message", "Enter the user name."}}));
  // Cancellation around an opError does not hide it either.
  EXPECT_EQ(stringMembers(wire(withCause(errorKind::kCancelled, "context canceled", op))), notOpen);
}

TEST(Wire, TrustErrorOfCertificateAndHostKey) {
  const std::string fp(64, 'a');
  error cert = trustError(fp, "tls", "self-signed", "");
  EXPECT_EQ(stringMembers(wire(wrapError("dial: ", cert))),
            (members{{"code", "trust"},
                     {"message", "The identity of the server is not trusted yet (tls " + fp + ")."},
                     {"fingerprint", fp},
                     {"fpKind", "tls"},
                     {"reason", "self-signed"}}));
  error key = trustError(fp, "ssh-ed25519", "", "SHA256:abc");
  const members keyMembers{
      {"code", "trust"},
      {"message", "The identity of the server is not trusted yet (ssh-ed25519 " + fp + ")."},
      {"fingerprint", fp},
      {"fpKind", "ssh-ed25519"},
      {"display", "SHA256:abc"}};
  EXPECT_EQ(stringMembers(wire(key)), keyMembers);
  // A trust error and the cancellation together: the trust error decides.
  EXPECT_EQ(stringMembers(wire(withCause(errorKind::kCancelled, "context canceled", key))),
            keyMembers);
}

TEST(Wire, CancellationButNotDeadline) {
  const members cancelled{{"code", "cancelled"}, {"message", "Cancelled."}};
  EXPECT_EQ(stringMembers(wire(cancelledError())), cancelled);
  EXPECT_EQ(stringMembers(wire(wrapError("read: ", cancelledError()))), cancelled);
  EXPECT_EQ(stringMembers(wire(deadlineExceededError())),
            (members{{"code", "generic"}, {"message", "The server did not answer in time."}}));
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
