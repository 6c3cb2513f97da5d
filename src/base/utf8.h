// Small UTF-8 helpers shared by the wire codec, the error texts and the parsers.
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::utf8 {

inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the first code point of `s` (which must not be empty). Returns the code
// point and its length in bytes, or {kInvalid, 1} for a byte that does not start a
// valid, shortest-form, non-surrogate sequence.
std::pair<char32_t, size_t> decode(std::string_view s);

// Appends the UTF-8 form of `cp` (a valid scalar value).
void append(std::string& out, char32_t cp);

// `s` with every invalid byte replaced by U+FFFD.
std::string sanitize(std::string_view s);

// True when `s` is valid UTF-8 throughout.
bool valid(std::string_view s);

// Whether a code point is printable (letters, marks, numbers, punctuation, symbols
// and the ASCII space); a close approximation that treats control, format,
// surrogate, private-use and unassigned planes as not printable.
bool isPrintable(char32_t cp);

// Whether `cp` is white space in the Unicode sense.
bool isSpace(char32_t cp);

// `s` without the white space (isSpace) at both ends. Invalid bytes are not white
// space and stay.
std::string_view trimSpace(std::string_view s);

// Whether `name` equals the ASCII `key` when letter case is ignored, as JSON member
// names are matched. Unicode case folding also maps the Kelvin sign to "k" and the
// long s to "s", so those match too.
bool equalFold(std::string_view name, std::string_view key);

// Whether `s` holds a C0 control character or DEL. Passed on, a NUL ends the text
// wherever it becomes a C string, and CR or LF end a line of a text protocol. The C1
// controls are two bytes in UTF-8, neither of which does either, and do not count.
constexpr bool hasControl(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The value of an ASCII hex digit (either case), or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tavik::utf8
