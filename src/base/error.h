// Error values and the result types every operation returns.
//
// An error is a cheap, immutable value: a kind, the full text, an optional payload
// and an optional cause. Wrapping an error keeps the cause reachable, so "does this
// error hold X" can look through the whole chain, the outermost error first. The
// kinds name conditions that any layer may meet; a protocol's own record (a reply
// code, a status number, a certificate verdict) travels as a payload whose type the
// layer that raises it defines, and only that layer reads it. Copies share one node;
// an error is safe to pass between threads.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavik {

// What an error is, as far as classification cares. The system conditions are
// produced by the OS layer from errno / GetLastError values.
enum class errorKind : std::uint8_t {
  kPlain,                  // no condition of its own: the text, and the raising layer's payload
  kOp,                     // opErrorData: carries the wire code and message of its own
  kTrust,                  // trustErrorData: an identity that nobody vouches for
  kAuthRefused,            // the server refused the user name, password or keys
  kNotFound,               // file or folder does not exist
  kPermission,             // access denied
  kConnectionRefused,      // nobody listens at the address
  kConnectionReset,        // the peer reset the connection
  kBrokenPipe,             // writing to a connection the peer closed
  kNameResolution,         // the host name could not be resolved
  kTimeout,                // a connect, read or write deadline passed
  kEndOfStream,            // the input ended cleanly
  kUnexpectedEndOfStream,  // the input ended inside a unit (frame, reply, packet)
  kClosedConnection,       // use of a connection that was closed or aborted
  kCancelled,              // a context was cancelled
  kDeadlineExceeded,       // a context's deadline passed (reported as a time-out)
  kMessageTooLarge,        // an outgoing message over the size limit; nothing was written
};

// Payload of an error with a wire code of its own. Extra entries are not used by
// anything the program raises, so the record carries only code and message.
struct opErrorData {
  std::string code;     // "generic", "session", "auth", ...
  std::string message;  // the sentence for the user; also the error's text
};

struct trustErrorData {
  std::string fingerprint;  // 64 lower-case hex digits
  std::string kind;         // "tls" or the SSH host key's type name
  std::string reason;       // certificates only
  std::string display;      // host keys only: "SHA256:..."
};

// A text a server chose (a status message, a reply, a banner, a disconnect reason)
// made fit for an error message: every run of Unicode white space folded to one
// blank, white space at both ends removed, and cut like cutLongText().
std::string shorten(std::string_view text);

// `text` as it is when it is at most 160 bytes long, else its first 160 bytes plus
// "...". The cut never splits a UTF-8 character: a partial one is dropped.
std::string cutLongText(std::string_view text);

class error {
 public:
  // A plain error with the given text.
  explicit error(std::string text);
  // An error of the given kind; cause may be null. The payload may be of any copyable
  // type; findPayload() gives it back to whoever knows that type.
  error(errorKind kind, std::string text, std::any payload = {}, const error* cause = nullptr);

  errorKind kind() const { return node_->kind; }
  // The full text, as a rule including the texts of the causes.
  const std::string& text() const { return node_->text; }
  const std::any& payload() const { return node_->payload; }
  // The wrapped cause, or null.
  const error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error in its chain of causes is of `kind`.
  bool holds(errorKind kind) const { return find(kind) != nullptr; }
  // The outermost error of `kind` in the chain, or null.
  const error* find(errorKind kind) const;
  // Whether the connection this error came from was lost: the chain holds the end of
  // the stream (clean or inside a unit), a closed connection, a reset or a broken pipe.
  // What happened to the link decides, not the step that was running: a lost
  // connection is reported as lost whatever the step that met it was trying to do.
  bool connectionLost() const;
  // The payload of type T of the outermost error that carries one, or null.
  template <class T>
  const T* findPayload() const {
    for (const error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->payload())) return p;
    }
    return nullptr;
  }

 private:
  struct node {
    errorKind kind;
    std::string text;
    std::any payload;
    std::shared_ptr<const error> cause;
  };
  std::shared_ptr<const node> node_;
};

template <class T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }
inline std::unexpected<error> fail(std::string text) {
  return std::unexpected<error>(error(std::move(text)));
}

// Wraps `cause` under a prefix: the text is prefix + cause.text(), the kind is kPlain,
// and the cause stays reachable ("the registration for <browser> failed: <cause>").
error wrapError(std::string_view prefix, const error& cause);
// An error of `kind` whose text is `text` and whose cause is `cause`.
error withCause(errorKind kind, std::string text, const error& cause);

// Constructors of the errors that carry data.
error opError(std::string code, std::string message);
error trustError(std::string fingerprint, std::string kind, std::string reason,
                 std::string display);

// The errors a context reports after it ended.
const error& cancelledError();         // "context canceled"
const error& deadlineExceededError();  // "context deadline exceeded"
// Errors of the byte streams.
const error& endOfStreamError();            // "EOF"
const error& unexpectedEndOfStreamError();  // "unexpected EOF"
const error& closedConnectionError();       // "use of closed network connection"

// A string in double quotes with backslash escapes for '"', '\\' and every
// character that cannot be printed.
std::string quote(std::string_view s);

}  // namespace tavik
