// The decoder of incoming frame bodies: a small JSON parser that fills `message`
// directly, with the wire's rules (case-insensitive member names, the later
// duplicate wins, null leaves a field alone, strict 64-bit integers, U+FFFD for
// invalid UTF-8). A chunk body is megabytes of base64 in one string, so strings are
// scanned and copied in runs rather than byte by byte, and a chunk's text is only
// located, not copied.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAVIK_SCAN_AVX2 1
#endif

#include "base/utf8.h"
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

// Eight bytes at a time: does any byte need a closer look inside a string (the
// quote, the backslash, a control character, or a byte of a multi-byte sequence)?
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline bool anySpecial(std::uint64_t v) {
  const std::uint64_t below20 = (v - kOnes * 0x20) & ~v & kHighs;
  return (below20 | zeroBytes(v ^ (kOnes * '"')) | zeroBytes(v ^ (kOnes * '\\')) | (v & kHighs)) !=
         0;
}
inline bool plainByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if TAVIK_SCAN_AVX2
bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The first byte at or after `p` that needs a closer look inside a string, 64 bytes
// per step; stops where fewer than 64 remain. A chunk's text is megabytes long, and
// this pass over it is most of the read loop's work on an upload.
__attribute__((target("avx2"))) const char* skipPlainAVX2(const char* p, const char* end) {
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

class parser {
 public:
  explicit parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The whole body: one object or null, white space around it, nothing else.
  bool body(message& m) {
    skipSpace();
    if (!literal("null") && !object(m)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  bool object(message& m) {
    if (!consume('{')) return false;
    skipSpace();
    if (consume('}')) return true;
    std::string name;
    for (;;) {
      name.clear();
      if (!string(&name)) return false;
      skipSpace();
      if (!consume(':')) return false;
      skipSpace();
      const field* f = findField(name);
      if (!(f ? member(*f, m) : skipValue(1))) return false;
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
      skipSpace();
    }
  }

  // One known member's value: null leaves the field as it is; any other value must
  // have the field's type.
  bool member(const field& f, message& m) {
    if (literal("null")) return true;
    return std::visit([&](auto ref) { return value(m.*ref); }, f.ref);
  }

  // The value functions overwrite their field even when they fail half-way: a
  // failure discards the whole record, so nothing half-written is ever seen.
  bool value(std::int64_t& out) { return integer(out); }
  bool value(std::string& out) {
    out.clear();
    return string(&out);
  }
  // A chunk's text is only located in the body unless it has escapes to undo.
  bool value(chunkText& out) {
    out = {};
    const char* quote = p_;
    if (!consume('"')) return false;
    scanPlain();
    if (p_ < end_ && *p_ == '"') {
      out.offset = static_cast<std::size_t>(quote + 1 - begin_);
      out.size = static_cast<std::size_t>(p_ - (quote + 1));
      ++p_;
      return true;
    }
    p_ = quote;
    return string(&out.unescaped.emplace());
  }
  bool value(bool& out) {
    out = literal("true");
    return out || literal("false");
  }
  bool value(std::vector<std::string>& out) {
    out.clear();
    if (!consume('[')) return false;
    skipSpace();
    if (consume(']')) return true;
    for (;;) {
      std::string& item = out.emplace_back();
      if (!literal("null") && !string(&item)) return false;
      skipSpace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      skipSpace();
    }
  }

  // A number literal without fraction or exponent that fits in 64 signed bits.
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
            magnitude * 10 > std::numeric_limits<std::uint64_t>::max() - digit)
          return false;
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

  // Any JSON number, checked and passed over.
  bool skipNumber() {
    consume('-');
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (!consume('0')) skipDigits();
    if (consume('.')) {
      if (!skipDigits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!skipDigits()) return false;
    }
    return true;
  }

  bool skipDigits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ != start;
  }

  // A string literal, decoded into *out (or only checked when out is null).
  bool string(std::string* out) {
    if (!consume('"')) return false;
    for (;;) {
      const char* run = p_;
      scanPlain();
      if (out) out->append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const auto [cp, len] = utf8::decode(std::string_view(p_, end_));
        if (cp != utf8::kInvalid) {
          if (out) out->append(p_, len);
        } else if (out) {
          utf8::append(*out, utf8::kReplacement);
        }
        p_ += len;
      }
    }
  }

  // Moves past the bytes that a string holds as they stand.
  void scanPlain() {
#if TAVIK_SCAN_AVX2
    if (end_ - p_ >= 64 && haveAVX2()) p_ = skipPlainAVX2(p_, end_);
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

  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const char c = *p_++;
    char plain;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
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
        return unicodeEscape(out);
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  // After "\u": four hex digits; a high surrogate pairs with an immediately following
  // "\u" low surrogate, and any surrogate that stays alone becomes U+FFFD.
  bool unicodeEscape(std::string* out) {
    int unit = hex4();
    if (unit < 0) return false;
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
    }
    if (out) utf8::append(*out, cp);
    return true;
  }

  // Four hex digits as a number, or -1.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = utf8::hexValue(*p_++);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Checks and passes over one value of any kind, `depth` being the nesting of the
  // container it sits in. Containers are tracked on an explicit stack.
  bool skipValue(std::size_t depth) {
    std::string open;  // '{' or '[' per level entered here
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        if (depth + open.size() + 1 > kMaxDepth) return false;
        const char kind = *p_++;
        open.push_back(kind);
        skipSpace();
        if (!consume(kind == '{' ? '}' : ']')) {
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
        skipSpace();
        if (consume(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        if (!consume(',')) return false;
        if (open.back() == '{' && !memberName()) return false;
        break;
      }
    }
  }

  // A member's name and colon inside a skipped object.
  bool memberName() {
    skipSpace();
    if (!string(nullptr)) return false;
    skipSpace();
    return consume(':');
  }

  bool skipScalar() {
    switch (*p_) {
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return skipNumber();
    }
  }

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
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  const char* const begin_;
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<message> decodeMessage(std::string_view body) {
  message m;
  if (!parser(body).body(m)) return std::nullopt;
  return m;
}

}  // namespace tavik
