/*
 * Parses a JSON text by recursive descent into a json::value, or returns an error with the line
 * and column of the fault. The scanner handles the lexical steps and holds the position; the
 * reader class picks a path by the next byte, builds the values and limits the nesting. Its steps
 * return false on a fault, which then travels up unchanged until document() turns it into the
 * error. The description of the fault comes either from the reader's own record or from the
 * scanner.
 */
#include "host/json_reader.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "host/json_scanner.h"

namespace tavik::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// "line L, column C" of a byte offset; a column counts characters, not bytes.
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  // Both counts start at 1. UTF-8 continuation bytes (10xxxxxx) add no column: with a quote, a
  // two-byte character and then a bad byte at offset 3, the result is column 3.
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

class reader {
 public:
  // Both members view the same text, so scanner offsets can be used directly to locate a fault in
  // text_. The text is not copied and must outlive the reader.
  explicit reader(std::string_view text) : text_(text), s_(text, scanner::badText::refuse) {}

  result<value> document() {
    value v;
    s_.skipSpace();
    if (!readValue(v, 0)) return fail(located());
    s_.skipSpace();
    if (!s_.atEnd()) {
      // The result of expected() is dropped here because this method returns a result, not a bool;
      // the call is made to record the fault.
      expected("the end of the text after the value");
      return fail(located());
    }
    return v;
  }

 private:
  // `depth` counts the arrays and objects around this value, so only an opening bracket or brace
  // adds one. On false, `out` must not be used.
  bool readValue(value& out, std::size_t depth) {
    if (s_.atEnd()) return expected("a value");
    switch (s_.peek()) {
      case '{':
        return readObject(out, depth + 1);
      case '[':
        return readArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!s_.string(&text)) return false;
        out = value(std::move(text));
        return true;
      }
      case 't':
      case 'f':
      case 'n':
        return readLiteral(out);
      default:
        if (s_.peek() == '-' || (s_.peek() >= '0' && s_.peek() <= '9')) return readNumber(out);
        return expected("a value");
    }
  }

  // A failed literal() leaves the position where it was, so the next word is tried from the same
  // byte and the fault points at the first letter: "nul" is reported at its 'n'.
  bool readLiteral(value& out) {
    if (s_.literal("true")) {
      out = value(true);
    } else if (s_.literal("false")) {
      out = value(false);
    } else if (s_.literal("null")) {
      out = value(nullptr);
    } else {
      return expected("a value (true, false and null are written in lower case)");
    }
    return true;
  }

  bool readNumber(value& out) {
    // The scanner checks the JSON grammar first and marks where the number ends; from_chars then
    // has to use up exactly that text. "1.5" stops the integer attempt at the point, and
    // 9223372036854775808 is out of its range, so both go on to the double.
    const std::size_t from = s_.offset();
    if (!s_.number()) return false;
    const std::string_view text = s_.between(from, s_.offset());
    const char* end = text.data() + text.size();
    std::int64_t whole = 0;
    // "-0" stays a double, so that it reads back as it was written.
    if (auto r = std::from_chars(text.data(), end, whole);
        r.ec == std::errc() && r.ptr == end && !(whole == 0 && text[0] == '-')) {
      out = value(whole);
      return true;
    }
    double d = 0;
    // from_chars reports a range error for 1e999 as well as for 1e-400. The fault is placed at
    // `from` because the scanner already stands behind the number.
    if (auto r = std::from_chars(text.data(), end, d); r.ec != std::errc() || r.ptr != end) {
      return faultAt(from, "a number beyond the range of a double");
    }
    out = value(d);
    return true;
  }

  bool readArray(value& out, std::size_t depth) {
    array items;
    // The new element is filled in place. The reference stays valid while it is read, since nested
    // arrays grow their own `items` and not this one.
    if (!readElements('[', ']', "',' or ']' after an element of an array", depth,
                      [&] { return readValue(items.emplace_back(), depth); })) {
      return false;
    }
    out = value(std::move(items));
    return true;
  }

  bool readObject(value& out, std::size_t depth) {
    object members;
    if (!readElements('{', '}', "',' or '}' after a member of an object", depth,
                      [&] { return readMember(members, depth); })) {
      return false;
    }
    out = value(std::move(members));
    return true;
  }

  // The elements of an array or the members of an object: `open`, then items read
  // by `item` and separated by commas, then `close`.
  template <class Item>
  bool readElements(char open, char close, std::string_view afterItem, std::size_t depth,
                    Item item) {
    // Checked before the bracket is consumed, so the fault points at the bracket that goes too
    // deep. This also bounds the recursion, whatever the length of the text.
    if (depth > kMaxReadDepth) return faultAt(s_.offset(), nestingFault());
    s_.consume(open);
    s_.skipSpace();
    // An immediate close is accepted only here. After a comma the loop goes straight to another
    // item, so "[1,]" fails at the ']'.
    if (s_.consume(close)) return true;
    for (;;) {
      s_.skipSpace();
      if (!item()) return false;
      s_.skipSpace();
      if (s_.consume(close)) return true;
      if (!s_.consume(',')) return expected(afterItem);
    }
  }

  bool readMember(object& members, std::size_t depth) {
    if (s_.atEnd() || s_.peek() != '"') return expected("a member name in double quotes");
    std::string name;
    if (!s_.string(&name)) return false;
    s_.skipSpace();
    if (!s_.consume(':')) return expected("':' after a member name");
    s_.skipSpace();
    value v;
    if (!readValue(v, depth)) return false;
    // Assigning lets a later duplicate win: {"b":1,"b":2} leaves 2, where a plain insert would
    // keep 1.
    members.insert_or_assign(std::move(name), std::move(v));
    return true;
  }

  static std::string nestingFault() {
    return "arrays and objects nested more than " + std::to_string(kMaxReadDepth) + " levels deep";
  }

  // What stands at the position, where `what` should: the end of the text, a
  // character, or a byte that starts none.
  bool expected(std::string_view what) {
    std::string found;
    if (s_.atEnd()) {
      found = "the text ends";
    } else {
      const auto c = static_cast<unsigned char>(s_.peek());
      // Only printable ASCII is quoted. Other bytes are shown in hex, so the message stays
      // readable and valid UTF-8 even when the text is not: 0xff becomes "byte 0xff".
      if (c >= 0x20 && c < 0x7f) {
        found = std::string("'") + static_cast<char>(c) + "'";
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        found = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 15];
      }
    }
    return faultAt(s_.offset(), found + " where " + std::string(what) + " should be");
  }

  bool faultAt(std::size_t offset, std::string why) {
    at_ = offset;
    why_ = std::move(why);
    return false;
  }

  error located() const {
    // An empty at_ means that the scanner failed, and its position is still at the fault. The
    // reader's own record goes first because it may point further back, as with a number out of
    // range.
    const std::size_t at = at_.value_or(s_.offset());
    const std::string why = at_ ? why_ : s_.why() ? s_.why() : "the text is not JSON";
    return error("json: " + why + " at " + lineAndColumn(text_, at));
  }

  std::string_view text_;
  scanner s_;
  std::optional<std::size_t> at_;  // where a fault of the reader's own is
  std::string why_;
};

}  // namespace

result<value> read(std::string_view text) {
  // Removed before the reader sees the text, so the mark does not shift the columns. A second mark
  // would be refused as a byte where a value should be.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return reader(text).document();
}

std::string_view typeName(const value& v) {
  // One overload for each kind of value; a kind that none accepts would stop the build at
  // std::visit. Entry lists and base64 bytes are named after the JSON they are encoded as, though
  // read() itself produces neither.
  struct visitor {
    std::string_view operator()(std::nullptr_t) { return "null"; }
    std::string_view operator()(bool) { return "boolean"; }
    std::string_view operator()(std::int64_t) { return "number"; }
    std::string_view operator()(double) { return "number"; }
    std::string_view operator()(const std::string&) { return "string"; }
    std::string_view operator()(const array&) { return "array"; }
    std::string_view operator()(const object&) { return "object"; }
    std::string_view operator()(const std::vector<entry>&) { return "array"; }
    std::string_view operator()(base64Bytes) { return "string"; }
  };
  return std::visit(visitor{}, v.v);
}

}  // namespace tavik::json
