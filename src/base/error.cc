#include "base/error.h"

#include <cstdio>

#include "base/utf8.h"

namespace tavik {

std::string cleanFTPText(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  const std::string_view kept = utf8::trimSpace(line);
  return kept.empty() ? "no details" : std::string(kept);
}

Error::Error(std::string text) : Error(ErrorKind::kPlain, std::move(text)) {}

Error::Error(ErrorKind kind, std::string text, ErrorPayload payload, const Error* cause)
    : node_(std::make_shared<const Node>(
          Node{kind, std::move(text), std::move(payload),
               cause ? std::make_shared<const Error>(*cause) : nullptr})) {}

const Error* Error::find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

Error wrapError(std::string_view prefix, const Error& cause) {
  return Error(ErrorKind::kPlain, std::string(prefix) + cause.text(), {}, &cause);
}

Error withCause(ErrorKind kind, std::string text, const Error& cause) {
  return Error(kind, std::move(text), {}, &cause);
}

Error opError(std::string code, std::string message) {
  std::string text = message;
  return Error(ErrorKind::kOp, std::move(text), OpErrorData{std::move(code), std::move(message)});
}

Error trustError(std::string fingerprint, std::string kind, std::string reason,
                 std::string display) {
  std::string text =
      "The identity of the server is not trusted yet (" + kind + " " + fingerprint + ").";
  return Error(ErrorKind::kTrust, std::move(text),
               TrustErrorData{std::move(fingerprint), std::move(kind), std::move(reason),
                              std::move(display)});
}

Error ftpReplyError(int code, std::string text) {
  std::string full = std::to_string(code) + " " + text;
  return Error(ErrorKind::kFtpReply, std::move(full), FtpReplyData{code, std::move(text)});
}

Error sftpStatusError(std::uint32_t status, std::string message) {
  std::string text = "sftp: " + quote(message) + " (" + sftpStatusName(status) + ")";
  return Error(ErrorKind::kSftpStatus, std::move(text), SftpStatusData{status, std::move(message)});
}

Error exitStatusError(int status, std::string signal, std::string message) {
  std::string text = "Process exited with status " + std::to_string(status);
  if (!signal.empty()) text += " from signal " + signal;
  if (!message.empty()) text += ". Reason was: " + message;
  return Error(ErrorKind::kExitStatus, std::move(text),
               ExitStatusData{status, std::move(signal), std::move(message)});
}

// The shared errors are never destroyed: detached threads (a quit that outlives its
// request, a stream closed when a context ends) may still hand them out while the
// process runs its exit-time destructors.
const Error& cancelledError() {
  static const Error* e = new Error(ErrorKind::kCancelled, "context canceled");
  return *e;
}

const Error& deadlineExceededError() {
  static const Error* e = new Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded");
  return *e;
}

const Error& endOfStreamError() {
  static const Error* e = new Error(ErrorKind::kEndOfStream, "EOF");
  return *e;
}

const Error& unexpectedEndOfStreamError() {
  static const Error* e = new Error(ErrorKind::kUnexpectedEndOfStream, "unexpected EOF");
  return *e;
}

const Error& closedConnectionError() {
  static const Error* e =
      new Error(ErrorKind::kClosedConnection, "use of closed network connection");
  return *e;
}

std::string sftpStatusName(std::uint32_t status) {
  static const char* const kNames[] = {
      "SSH_FX_OK",
      "SSH_FX_EOF",
      "SSH_FX_NO_SUCH_FILE",
      "SSH_FX_PERMISSION_DENIED",
      "SSH_FX_FAILURE",
      "SSH_FX_BAD_MESSAGE",
      "SSH_FX_NO_CONNECTION",
      "SSH_FX_CONNECTION_LOST",
      "SSH_FX_OP_UNSUPPORTED",
  };
  if (status < std::size(kNames)) return kNames[status];
  return "SSH_FX_UNKNOWN(" + std::to_string(status) + ")";
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8::decode(s.substr(i));
    if (cp == utf8::kInvalid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];  // room for any unsigned value, as the compiler cannot see cp < 0x80
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (!utf8::isPrintable(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, cp > 0xffff ? "\\U%08x" : "\\u%04x",
                        static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace tavik
