#include "ftp/ftp_error.h"

#include "base/utf8.h"

namespace tavik {
namespace {

// The reply error's wrapper: what the user is told of the reply.
error toldAs(int code, const error& reply, const std::string& replyText) {
  auto told = [&](const char* wireCode, std::string message) {
    return error(errorKind::kOp, reply.text(), opErrorData{wireCode, std::move(message)}, &reply);
  };
  const std::string r = cleanFTPText(replyText);
  switch (code) {
    case 421:
      return told("session", "The server closed the connection (" + r + ").");
    case 452:
    case 552:
      return told("generic", "The server has no more room: " + r);
    case 530:
    case 532:
      return withCause(errorKind::kAuthRefused, reply.text(), reply);
    case 550:
      return told("generic", "The server says no (550): " + r);
    case 553:
      return told("generic", "The server does not accept this name: " + r);
    default:
      return told("generic", "The server answered " + std::to_string(code) + ": " + r);
  }
}

}  // namespace

error ftpReplyError(int code, std::string text) {
  std::string full = std::to_string(code) + " " + text;
  const error reply(errorKind::kPlain, std::move(full), ftpReplyData{code, text});
  return toldAs(code, reply, text);
}

const ftpReplyData* ftpReplyOf(const error& err) { return err.findPayload<ftpReplyData>(); }

std::string cleanFTPText(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::string_view kept = utf8::trimSpace(line);
  if (kept.empty()) return "no details";
  // A reply may be tens of kilobytes (a banner, a listing sent as a reply); the user
  // gets its beginning, as with every other text a server chose.
  return cutLongText(kept);
}

}  // namespace tavik
