#include "base/error.h"

#include <cstdio>
#include <initializer_list>

#include "base/utf8.h"

namespace tavik {

namespace {

constexpr std::size_t kShortenLimit = 160;

// Splits `text` at runs of white space and joins the pieces with one blank. Bytes
// that are not valid UTF-8 are kept as they are: they are not white space.
std::string foldWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = utf8::decode(text.substr(i));
    if (cp != utf8::kInvalid && utf8::isSpace(cp)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out += ' ';
      pendingBlank = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::size_t characterBoundary(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t len = utf8::decode(text.substr(end)).second;
    if (end + len > limit) break;
    end += len;
  }
  return end;
}

}  // namespace

std::string shorten(std::string_view text) { return cutLongText(foldWhiteSpace(text)); }

std::string cutLongText(std::string_view text) {
  if (text.size() <= kShortenLimit) return std::string(text);
  return std::string(text.substr(0, characterBoundary(text, kShortenLimit))) + "...";
}

error::error(std::string text) : error(errorKind::kPlain, std::move(text)) {}

error::error(errorKind kind, std::string text, std::any payload, const error* cause)
    : node_(std::make_shared<const node>(
          node{kind, std::move(text), std::move(payload),
               cause ? std::make_shared<const error>(*cause) : nullptr})) {}

const error* error::find(errorKind kind) const {
  for (const error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

bool error::connectionLost() const {
  for (errorKind kind :
       {errorKind::kEndOfStream, errorKind::kUnexpectedEndOfStream, errorKind::kClosedConnection,
        errorKind::kConnectionReset, errorKind::kBrokenPipe}) {
    if (holds(kind)) return true;
  }
  return false;
}

error wrapError(std::string_view prefix, const error& cause) {
  return error(errorKind::kPlain, std::string(prefix) + cause.text(), {}, &cause);
}

error withCause(errorKind kind, std::string text, const error& cause) {
  return error(kind, std::move(text), {}, &cause);
}

error opError(std::string code, std::string message) {
  std::string text = message;
  return error(errorKind::kOp, std::move(text), opErrorData{std::move(code), std::move(message)});
}

error trustError(std::string fingerprint, std::string kind, std::string reason,
                 std::string display) {
  std::string text =
      "The identity of the server is not trusted yet (" + kind + " " + fingerprint + ").";
  return error(errorKind::kTrust, std::move(text),
               trustErrorData{std::move(fingerprint), std::move(kind), std::move(reason),
                              std::move(display)});
}

// The shared errors are never destroyed: detached threads (a quit that outlives its
// request, a stream closed when a context ends) may still hand them out while the
// process runs its exit-time destructors.
const error& cancelledError() {
  static const error* e = new error(errorKind::kCancelled, "context canceled");
  return *e;
}

const error& deadlineExceededError() {
  static const error* e = new error(errorKind::kDeadlineExceeded, "context deadline exceeded");
  return *e;
}

const error& endOfStreamError() {
  static const error* e = new error(errorKind::kEndOfStream, "EOF");
  return *e;
}

const error& unexpectedEndOfStreamError() {
  static const error* e = new error(errorKind::kUnexpectedEndOfStream, "unexpected EOF");
  return *e;
}

const error& closedConnectionError() {
  static const error* e =
      new error(errorKind::kClosedConnection, "use of closed network connection");
  return *e;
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
