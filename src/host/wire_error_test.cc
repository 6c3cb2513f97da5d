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
      // A refused login, wherever it is in the chain.
      {"authRefused",
       error(errorKind::kAuthRefused,
             "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
             "password], no supported methods remain"),
       {"auth", kAuthRefused}},
      {"authRefusedOverConnectionLost",
       withCause(errorKind::kEndOfStream, "connection lost",
                 error(errorKind::kAuthRefused, "530 Login incorrect.")),
       {"auth", kAuthRefused}},
      // System conditions, found anywhere in the chain.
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
      // The connection was lost.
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
      {"lostLongText",
       systemError(errorKind::kBrokenPipe, "broken pipe" + text200),
       {"session", kLostPrefix + ("broken pipe" + text200).substr(0, 160) + "...)."}},
      {"lostFoldsWhiteSpace",
       systemError(errorKind::kConnectionReset, " reset \n\n by\t  peer\r\nwhile  reading "),
       {"session", kLostPrefix + "reset by peer while reading)."}},
      // Words decide nothing: only the kinds do.
      {"lostWordsWithoutKind",
       error("sftp: connection lost"),
       {"generic", "sftp: connection lost"}},
      {"authWordsWithoutKind",
       error("ssh: unable to authenticate, no supported methods remain"),
       {"generic", "ssh: unable to authenticate, no supported methods remain"}},
      // Anything else: the text, unchanged.
      {"nestedTooDeeply",
       error("the folder is nested too deeply"),
       {"generic", "the folder is nested too deeply"}},
      {"longTextUnchanged", error(text200), {"generic", text200}},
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

}  // namespace
}  // namespace tavik
