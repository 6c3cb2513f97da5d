#include "host/json_encoder.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/base64.h"
#include "base/utf8.h"

namespace tavik::json {
namespace {

// Bytes that cannot be copied as they stand: control characters, the quote, the
// backslash, the three HTML-sensitive characters, and every byte of a multi-byte
// sequence (which must be checked, and may be U+2028 or U+2029).
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 0x20; ++c) t[c] = true;
  for (unsigned c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {
      '\\',           'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
      kHex[code & 15]};
  out.append(esc, sizeof esc);
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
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
    default:
      appendUnicodeEscape(out, c);
  }
}

void encodeInt(std::int64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void encodeDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void encodeBase64(base64Bytes b, std::string& out) {
  const std::size_t chars = base64::encodedSize(b.bytes.size());
  const std::size_t at = out.size();
  // Room for the members that follow the data (a data event's "event" and "id"), so
  // the megabyte-sized text is not moved again after it was written.
  const std::size_t total = at + chars + 2;
  out.reserve(total + 256);
  // The size handed to the callback is not used: libstdc++ 12 passes the grown
  // capacity there when the string has to grow.
  out.resize_and_overwrite(total, [&](char* p, std::size_t) {
    p[at] = '"';
    base64::encodeInto(b.bytes, p + at + 1);
    p[total - 1] = '"';
    return total;
  });
}

template <class List, class Each>
void encodeList(const List& list, std::string& out, Each each) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    each(item, out);
  }
  out += ']';
}

void encodeObject(const object& o, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : o) {
    if (!first) out += ',';
    first = false;
    encodeString(key, out);
    out += ':';
    encode(value, out);
  }
  out += '}';
}

}  // namespace

void encodeString(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto [cp, len] = utf8::decode(s.substr(i));
      if (cp != utf8::kInvalid && cp != 0x2028 && cp != 0x2029) {
        i += len;  // valid UTF-8 stays in the run
        continue;
      }
      out.append(s.data() + runStart, i - runStart);
      if (cp == utf8::kInvalid) {
        utf8::append(out, utf8::kReplacement);
      } else {
        appendUnicodeEscape(out, static_cast<unsigned>(cp));
      }
      i += len;
    } else {
      out.append(s.data() + runStart, i - runStart);
      appendAsciiEscape(out, c);
      ++i;
    }
    runStart = i;
  }
  out.append(s.data() + runStart, s.size() - runStart);
  out += '"';
}

void encodeEntry(const entry& e, std::string& out) {
  out += "{\"n\":";
  encodeString(e.Name, out);
  out += e.Dir ? ",\"d\":true,\"s\":" : ",\"d\":false,\"s\":";
  encodeInt(e.Size, out);
  out += ",\"t\":";
  encodeInt(e.Modified, out);
  if (!e.Mode.empty()) {
    out += ",\"m\":";
    encodeString(e.Mode, out);
  }
  if (e.Link) out += ",\"l\":true";
  out += '}';
}

void encode(const value& v, std::string& out) {
  struct visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) { encodeInt(i, out); }
    void operator()(double d) { encodeDouble(d, out); }
    void operator()(const std::string& s) { encodeString(s, out); }
    void operator()(const array& a) {
      encodeList(a, out, [](const value& v, std::string& o) { encode(v, o); });
    }
    void operator()(const object& o) { encodeObject(o, out); }
    void operator()(const std::vector<entry>& e) { encodeList(e, out, encodeEntry); }
    void operator()(base64Bytes b) { encodeBase64(b, out); }
  };
  std::visit(visitor{out}, v.v);
}

std::string encode(const value& v) {
  std::string out;
  encode(v, out);
  return out;
}

}  // namespace tavik::json
