// The decoder of incoming frame bodies: a small JSON parser that fills `message`
// directly, with the wire's rules (case-insensitive member names, the later
// duplicate wins, null leaves a field alone, strict 64-bit integers, U+FFFD for
// invalid UTF-8). Its strings, numbers and literals are json_scanner.h's, which
// scans a chunk's megabytes of base64 in runs; a chunk's text is only located, not
// copied.
#include <array>
#include <cstdint>
#include <variant>

#include "base/utf8.h"
#include "host/json_scanner.h"
#include "host/protocol.h"

namespace tavik {
namespace {

// Deeper nesting (inside members the record does not know) is refused rather than
// followed; the parser keeps its own stack, so this bounds memory, not recursion.
constexpr std::size_t kMaxDepth = 10'000;

using fieldRef = std::variant<std::int64_t message::*, std::string message::*, bool message::*,
                              std::vector<std::string> message::*, chunkText message::*>;

struct field {
  std::string_view key;
  fieldRef ref;
};

const std::array<field, 26> kFields = {{
    {"id", &message::ID},           {"op", &message::Op},         {"target", &message::Target},
    {"session", &message::Session}, {"kind", &message::Kind},     {"host", &message::Host},
    {"port", &message::Port},       {"user", &message::User},     {"password", &message::Password},
    {"keyPath", &message::KeyPath}, {"tls", &message::TLS},       {"noEpsv", &message::NoEPSV},
    {"trusted", &message::Trusted}, {"path", &message::Path},     {"from", &message::From},
    {"to", &message::To},           {"dir", &message::Dir},       {"offset", &message::Offset},
    {"size", &message::Size},       {"credit", &message::Credit}, {"chunk", &message::Chunk},
    {"b64", &message::B64},         {"bytes", &message::Bytes},   {"n", &message::N},
    {"proxy", &message::Proxy},
    {"agent", &message::Agent},
}};

const field* findField(std::string_view name) {
  for (const field& f : kFields) {
    if (f.key == name) return &f;
  }
  for (const field& f : kFields) {
    if (utf8::equalFold(name, f.key)) return &f;
  }
  return nullptr;
}

class parser {
 public:
  explicit parser(std::string_view text) : s_(text, json::scanner::badText::replace) {}

  // The whole body: one object or null, white space around it, nothing else.
  bool body(message& m) {
    s_.skipSpace();
    if (!s_.literal("null") && !object(m)) return false;
    s_.skipSpace();
    return s_.atEnd();
  }

 private:
  bool object(message& m) {
    if (!s_.consume('{')) return false;
    s_.skipSpace();
    if (s_.consume('}')) return true;
    std::string name;
    for (;;) {
      name.clear();
      if (!s_.string(&name)) return false;
      s_.skipSpace();
      if (!s_.consume(':')) return false;
      s_.skipSpace();
      const field* f = findField(name);
      if (!(f ? member(*f, m) : skipValue(1))) return false;
      s_.skipSpace();
      if (s_.consume('}')) return true;
      if (!s_.consume(',')) return false;
      s_.skipSpace();
    }
  }

  // One known member's value: null leaves the field as it is; any other value must
  // have the field's type.
  bool member(const field& f, message& m) {
    if (s_.literal("null")) return true;
    return std::visit([&](auto ref) { return value(m.*ref); }, f.ref);
  }

  // The value functions overwrite their field even when they fail half-way: a
  // failure discards the whole record, so nothing half-written is ever seen.
  bool value(std::int64_t& out) { return s_.integer(out); }
  bool value(std::string& out) {
    out.clear();
    return s_.string(&out);
  }
  // A chunk's text is only located in the body unless it has escapes to undo.
  bool value(chunkText& out) {
    out = {};
    return s_.plainString(out.offset, out.size) || s_.string(&out.unescaped.emplace());
  }
  bool value(bool& out) {
    out = s_.literal("true");
    return out || s_.literal("false");
  }
  bool value(std::vector<std::string>& out) {
    out.clear();
    if (!s_.consume('[')) return false;
    s_.skipSpace();
    if (s_.consume(']')) return true;
    for (;;) {
      std::string& item = out.emplace_back();
      if (!s_.literal("null") && !s_.string(&item)) return false;
      s_.skipSpace();
      if (s_.consume(']')) return true;
      if (!s_.consume(',')) return false;
      s_.skipSpace();
    }
  }

  // Checks and passes over one value of any kind, `depth` being the nesting of the
  // container it sits in. Containers are tracked on an explicit stack.
  bool skipValue(std::size_t depth) {
    std::string open;  // '{' or '[' per level entered here
    for (;;) {
      s_.skipSpace();
      if (s_.atEnd()) return false;
      if (s_.peek() == '{' || s_.peek() == '[') {
        if (depth + open.size() + 1 > kMaxDepth) return false;
        const char kind = s_.peek();
        s_.consume(kind);
        open.push_back(kind);
        s_.skipSpace();
        if (!s_.consume(kind == '{' ? '}' : ']')) {
          if (kind == '{' && !memberName()) return false;
          continue;  // the first element's value comes next
        }
        open.pop_back();
      } else if (!skipScalar()) {
        return false;
      }
      // After a value: close finished containers, or move on to the next element.
      for (;;) {
        if (open.empty()) return true;
        s_.skipSpace();
        if (s_.consume(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        if (!s_.consume(',')) return false;
        if (open.back() == '{' && !memberName()) return false;
        break;
      }
    }
  }

  // A member's name and colon inside a skipped object.
  bool memberName() {
    s_.skipSpace();
    if (!s_.string(nullptr)) return false;
    s_.skipSpace();
    return s_.consume(':');
  }

  bool skipScalar() {
    switch (s_.peek()) {
      case '"':
        return s_.string(nullptr);
      case 't':
        return s_.literal("true");
      case 'f':
        return s_.literal("false");
      case 'n':
        return s_.literal("null");
      default:
        return s_.number();
    }
  }

  json::scanner s_;
};

}  // namespace

std::optional<message> decodeMessage(std::string_view body) {
  message m;
  if (!parser(body).body(m)) return std::nullopt;
  return m;
}

}  // namespace tavik
