#include "base/utf8.h"

namespace tavik::utf8 {

std::pair<char32_t, size_t> decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < len) return {kInvalid, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copy the ASCII run in one go.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
    if (i == s.size()) break;
    auto [cp, len] = decode(s.substr(i));
    if (cp == kInvalid) {
      append(out, kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [cp, len] = decode(s.substr(i));
    if (cp == kInvalid) return false;
    i += len;
  }
  return true;
}

bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp != ' ' && isSpace(cp)) return false;      // only the ASCII space shows
  if (cp == 0xAD) return false;                    // soft hyphen (format)
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0xFEFF) return false;                  // byte-order mark
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xF0000) return false;            // private-use planes
  return cp <= 0x10FFFF;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

char lowerAscii(char32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

bool equalFold(std::string_view name, std::string_view key) {
  std::size_t i = 0;
  for (char k : key) {
    if (i == name.size()) return false;
    auto [cp, len] = decode(name.substr(i));
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x017F) cp = 's';
    if (cp >= 0x80 || lowerAscii(cp) != lowerAscii(static_cast<unsigned char>(k))) return false;
    i += len;
  }
  return i == name.size();
}

std::string_view trimSpace(std::string_view s) {
  auto spaceAt = [&](std::size_t i) {
    auto [cp, len] = decode(s.substr(i));
    return std::pair{cp != kInvalid && isSpace(cp), len};
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [space, len] = spaceAt(begin);
    if (!space) break;
    begin += len;
  }
  // Walked forwards: UTF-8 is decoded from the first byte of a character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    auto [space, len] = spaceAt(i);
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tavik::utf8
