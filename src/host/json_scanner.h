// The lexical layer of the wire's JSON decoding, shared by the message decoder
// (protocol_message.cc), which fills one known record from megabyte-long frames, and
// the general reader (json_reader.h), which reads any document into json::value.
// Strings are scanned and copied in runs, not byte by byte: a chunk's base64 is one
// string of megabytes.
//
// Each step returns false when the text does not hold what it reads; the position is
// then where the fault is, and why() tells the fault for a reader that reports it
// (nullptr when the next byte is simply not what the caller asked for).
//
// Threading: a scanner is used by one thread; it reads the text it was given, which
// must outlive it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/cpu.h"
#include "base/utf8.h"

#if TAVIK_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace tavik::json {

class scanner {
 public:
  // How a string's invalid UTF-8 and unpaired surrogate escapes are taken.
  enum class badText {
    replace,  // each becomes U+FFFD, as the wire asks
    refuse,   // the string is at fault
  };

  scanner(std::string_view text, badText bad)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), bad_(bad) {}

  bool atEnd() const { return p_ == end_; }
  // The next byte; only when !atEnd().
  char peek() const { return *p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const char* why() const { return why_; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string literal, decoded into *out (or only checked when out is null).
  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      const char* run = p_;
      scanPlain();
      if (out) out->append(run, p_);
      if (p_ == end_) return fault("the text ends inside a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return fault("a control character inside a string (write it as an escape)");
      } else {
        const auto [cp, len] = utf8::decode(std::string_view(p_, end_));
        if (cp != utf8::kInvalid) {
          if (out) out->append(p_, len);
        } else if (bad_ == badText::refuse) {
          return fault("invalid UTF-8 inside a string");
        } else if (out) {
          utf8::append(*out, utf8::kReplacement);
        }
        p_ += len;
      }
    }
  }

  // A number literal without fraction or exponent that fits in 64 signed bits. On
  // false the position may have moved into the number.
  bool integer(std::int64_t& out) {
    const bool negative = consume('-');
    if (p_ == end_ || !isDigit(*p_)) return false;
    std::uint64_t magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10;
      for (; p_ < end_ && isDigit(*p_); ++p_) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (magnitude > kLimit ||
            magnitude * 10 > std::numeric_limits<std::uint64_t>::max() - digit) {
          return false;
        }
        magnitude = magnitude * 10 + digit;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || isDigit(*p_))) return false;
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
    if (magnitude > kMaxPositive + (negative ? 1 : 0)) return false;
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  // Any JSON number, checked and passed over; its text is what lies between the
  // offsets before and after.
  bool number() {
    consume('-');
    if (p_ == end_ || !isDigit(*p_)) return fault("a number without digits");
    if (!consume('0')) digits();
    if (consume('.') && !digits()) return fault("a number without digits after its point");
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!digits()) return fault("a number without digits in its exponent");
    }
    return true;
  }

  // The text between two offsets (for a number just passed over).
  std::string_view between(std::size_t from, std::size_t to) const {
    return std::string_view(begin_ + from, to - from);
  }

  // A string with nothing to undo (no escape, no byte of 0x80 or above) passed over,
  // and where its text stands (offset, size); false with the position unchanged for
  // any other value, which string() then takes.
  bool plainString(std::size_t& offset, std::size_t& size) {
    const char* quote = p_;
    if (!consume('"')) return false;
    scanPlain();
    if (p_ < end_ && *p_ == '"') {
      offset = static_cast<std::size_t>(quote + 1 - begin_);
      size = static_cast<std::size_t>(p_ - (quote + 1));
      ++p_;
      return true;
    }
    p_ = quote;
    return false;
  }

  // Records why the text is at fault here (for the general reader's message); false.
  bool fault(const char* why) {
    why_ = why;
    return false;
  }

 private:
  // Moves past the bytes that a string holds as they stand.
  void scanPlain() {
#if TAVIK_HAVE_AVX2_PATHS
    if (end_ - p_ >= 64 && cpu::haveAVX2()) p_ = skipPlainAVX2(p_, end_);
#endif
#if defined(__SSE2__)
    // Sixteen bytes per step. A signed compare against 0x20 catches control
    // characters and bytes of 0x80 and above (negative as signed) in one go.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += std::countr_zero(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      if (anySpecial(v)) break;
      p_ += 8;
    }
    while (p_ < end_ && plainByte(static_cast<unsigned char>(*p_))) ++p_;
  }

#if TAVIK_HAVE_AVX2_PATHS
  // The first byte at or after `p` that needs a closer look inside a string, 64 bytes
  // per step; stops where fewer than 64 remain. A chunk's text is megabytes long, and
  // this pass over it is most of the read loop's work on an upload.
  __attribute__((target("avx2"))) static const char* skipPlainAVX2(const char* p,
                                                                   const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i space = _mm256_set1_epi8(0x20);
    for (; end - p >= 64; p += 64) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      // A signed compare catches control characters and bytes of 0x80 and above alike.
      const __m256i low = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
          _mm256_cmpgt_epi8(space, v));
      const __m256i high = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
          _mm256_cmpgt_epi8(space, w));
      const __m256i any = _mm256_or_si256(low, high);
      if (_mm256_testz_si256(any, any)) continue;
      const auto lowMask = static_cast<unsigned>(_mm256_movemask_epi8(low));
      if (lowMask != 0) return p + std::countr_zero(lowMask);
      return p + 32 + std::countr_zero(static_cast<unsigned>(_mm256_movemask_epi8(high)));
    }
    return p;
  }
#endif

  // Eight bytes at a time: does any byte need a closer look inside a string (the
  // quote, the backslash, a control character, or a byte of a multi-byte sequence)?
  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  static std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
  static bool anySpecial(std::uint64_t v) {
    const std::uint64_t below20 = (v - kOnes * 0x20) & ~v & kHighs;
    return (below20 | zeroBytes(v ^ (kOnes * '"')) | zeroBytes(v ^ (kOnes * '\\')) |
            (v & kHighs)) != 0;
  }
  static bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // One or more digits, passed over; false when there is none.
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ != start;
  }

  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return fault("the text ends inside a string");
    char plain;
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
        plain = *p_;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        ++p_;
        return unicodeEscape(out);
      default:
        return fault("an unknown escape (after a backslash come only \" \\ / b f n r t u)");
    }
    ++p_;
    if (out) *out += plain;
    return true;
  }

  // After "\u": four hex digits; a high surrogate pairs with an immediately following
  // "\u" low surrogate. A surrogate that stays alone becomes U+FFFD, or is at fault.
  bool unicodeEscape(std::string* out) {
    const int unit = hex4();
    if (unit < 0) {
      p_ -= 2;
      return fault("a \\u escape without four hex digits");
    }
    char32_t cp = static_cast<char32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = utf8::kReplacement;
      if (unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        const int low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        } else {
          p_ = save;  // the next escape stands on its own
        }
      }
      if (cp == utf8::kReplacement && bad_ == badText::refuse) {
        p_ -= 6;
        return fault("a \\u escape of half a surrogate pair");
      }
    }
    if (out) utf8::append(*out, cp);
    return true;
  }

  // Four hex digits as a number, passed over; or -1, staying put.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = utf8::hexValue(p_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  badText bad_;
  const char* why_ = nullptr;
};

}  // namespace tavik::json
