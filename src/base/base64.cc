#include "base/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/cpu.h"

#if TAVIK_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace tavik::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Twelve input bits map to two output characters, so three bytes take two lookups
// instead of four.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (unsigned i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

// One table per position in a group, each holding the character's six bits already
// shifted into place, so a group decodes with four loads and three ORs. Anything
// outside the alphabet sets bit 24, which survives the ORs and flags the group.
constexpr std::uint32_t kBad = 1u << 24;
constexpr auto makeDecodeTable(int shift) {
  std::array<std::uint32_t, 256> t{};
  t.fill(kBad);
  for (unsigned i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  }
  return t;
}
constexpr auto kDec0 = makeDecodeTable(18);
constexpr auto kDec1 = makeDecodeTable(12);
constexpr auto kDec2 = makeDecodeTable(6);
constexpr auto kDec3 = makeDecodeTable(0);

inline std::uint8_t u8(char c) { return static_cast<std::uint8_t>(c); }

inline void putPair(char* out, unsigned twelveBits) {
  std::memcpy(out, kPairs[twelveBits].data(), 2);
}

inline std::uint64_t loadBigEndian64(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Encodes whole three-byte groups; returns how many input bytes it consumed.
std::size_t encodeGroups(std::span<const std::byte> data, char*& out) {
  const std::byte* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Two groups per step through one 64-bit load; the load reads two bytes past the
  // groups, hence the bound.
  for (; i + 8 <= n; i += 6, out += 8) {
    const std::uint64_t v = loadBigEndian64(p + i);
    putPair(out, (v >> 52) & 0xFFF);
    putPair(out + 2, (v >> 40) & 0xFFF);
    putPair(out + 4, (v >> 28) & 0xFFF);
    putPair(out + 6, (v >> 16) & 0xFFF);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = (std::to_integer<std::uint32_t>(p[i]) << 16) |
                            (std::to_integer<std::uint32_t>(p[i + 1]) << 8) |
                            std::to_integer<std::uint32_t>(p[i + 2]);
    putPair(out, v >> 12);
    putPair(out + 2, v & 0xFFF);
  }
  return i;
}

// Encodes the last one or two bytes; returns the characters written (padding only
// when `pad`).
std::size_t encodeTail(std::span<const std::byte> rest, char* out, bool pad) {
  if (rest.empty()) return 0;
  const std::uint32_t b0 = std::to_integer<std::uint32_t>(rest[0]);
  const std::uint32_t b1 = rest.size() > 1 ? std::to_integer<std::uint32_t>(rest[1]) : 0;
  const std::uint32_t v = (b0 << 16) | (b1 << 8);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  std::size_t written = 2;
  if (rest.size() > 1) out[written++] = kAlphabet[(v >> 6) & 63];
  if (pad) {
    while (written < 4) out[written++] = '=';
  }
  return written;
}

#if TAVIK_HAVE_AVX2_PATHS
// 24 bytes into 32 characters at a time (the method of W. Mula and D. Lemire, cited
// at the decoder below): spread each three-byte group over four bytes, move the four
// six-bit fields into place with two multiplies, then map each field to its
// character by adding an offset chosen by its range. Each block reads 28 bytes, so
// it stops while fewer remain; returns the bytes consumed, a multiple of 24.
__attribute__((target("avx2"))) std::size_t encodeBlocksAVX2(const std::byte* src, std::size_t n,
                                                             char*& out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i highFields = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i highShift = _mm256_set1_epi32(0x04000040);
  const __m256i lowFields = _mm256_set1_epi32(0x003f03f0);
  const __m256i lowShift = _mm256_set1_epi32(0x01000010);
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  const __m256i n51 = _mm256_set1_epi8(51);
  const __m256i n25 = _mm256_set1_epi8(25);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    const __m256i fields =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(in, highFields), highShift),
                        _mm256_mullo_epi16(_mm256_and_si256(in, lowFields), lowShift));
    __m256i range = _mm256_subs_epu8(fields, n51);
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(fields, n25));
    const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}
#endif

std::size_t encodeWith(std::span<const std::byte> data, char* out, bool pad) {
  char* const start = out;
  std::size_t done = 0;
#if TAVIK_HAVE_AVX2_PATHS
  if (data.size() >= 28 && cpu::haveAVX2()) done = encodeBlocksAVX2(data.data(), data.size(), out);
#endif
  done += encodeGroups(data.subspan(done), out);
  out += encodeTail(data.subspan(done), out, pad);
  return static_cast<std::size_t>(out - start);
}

inline std::uint32_t decodeGroup(const char* s) {
  return kDec0[u8(s[0])] | kDec1[u8(s[1])] | kDec2[u8(s[2])] | kDec3[u8(s[3])];
}

error illegalAt(std::size_t offset) {
  return error("illegal base64 data at input byte " + std::to_string(offset));
}

// The offset of the first character of the group at `s` that is not in the alphabet.
std::size_t firstBadIn(const char* s, std::size_t groupStart) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (kDec3[u8(s[k])] & kBad) return groupStart + k;
  }
  return groupStart;
}

#if TAVIK_HAVE_AVX2_PATHS
// 32 characters at a time: classify each by its nibbles to reject anything outside
// the alphabet, shift it to its six-bit value, then pack four values into three bytes
// with two multiply-adds and two shuffles (the method of W. Mula and D. Lemire,
// "Faster Base64 Encoding and Decoding Using AVX2 Instructions", 2018).
// Returns the characters consumed, a multiple of 32; stops early at a block that
// holds a character outside the alphabet and leaves it to the scalar loop. Writes
// 32 bytes per block of which 24 are output, so `dst` must have 8 bytes to spare
// past the last full block it is given.
__attribute__((target("avx2"))) std::size_t decodeBlocksAVX2(const char* s, std::size_t chars,
                                                             std::byte* dst) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i packPairs = _mm256_set1_epi32(0x01400140);
  const __m256i packQuads = _mm256_set1_epi32(0x00011000);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= chars; i += 32, dst += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(in, mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(in, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, packPairs);
    const __m256i quads = _mm256_madd_epi16(pairs, packQuads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, gather), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
  }
  return i;
}

#endif

// Decodes text that holds no CR or LF into `dst`, which has room for
// decodedSize(text) bytes.
status decodeCleanInto(std::string_view text, std::byte* dst) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  if (n % 4 != 0) return fail(illegalAt(n / 4 * 4));
  const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  const char* s = text.data();
  const std::size_t lastGroup = n - 4;
  std::size_t i = 0;
#if TAVIK_HAVE_AVX2_PATHS
  // The vector loop writes 8 bytes past each block's output; the groups it leaves
  // to the scalar loop (at least the last full one before the final group) absorb
  // that overrun.
  if (lastGroup >= 64 && cpu::haveAVX2()) {
    i = decodeBlocksAVX2(s, lastGroup - 32, dst);
    dst += i / 4 * 3;
  }
#endif
  for (; i < lastGroup; i += 4, dst += 3) {
    const std::uint32_t v = decodeGroup(s + i);
    if (v & kBad) return fail(illegalAt(firstBadIn(s + i, i)));
    dst[0] = static_cast<std::byte>(v >> 16);
    dst[1] = static_cast<std::byte>(v >> 8);
    dst[2] = static_cast<std::byte>(v);
  }
  // The last group: padding stands in for the missing characters.
  char last[4];
  std::memcpy(last, s + lastGroup, 4);
  for (std::size_t k = 4 - pad; k < 4; ++k) last[k] = 'A';
  const std::uint32_t v = decodeGroup(last);
  if (v & kBad) return fail(illegalAt(firstBadIn(last, lastGroup)));
  const std::size_t keep = 3 - pad;
  for (std::size_t k = 0; k < keep; ++k) dst[k] = static_cast<std::byte>(v >> (16 - 8 * k));
  return {};
}

result<std::vector<std::byte>> decodeClean(std::string_view text) {
  std::vector<std::byte> out(decodedSize(text));
  if (status st = decodeCleanInto(text, out.data()); !st) return fail(st.error());
  return out;
}

}  // namespace

std::string withoutLineBreaks(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') kept += c;
  }
  return kept;
}

std::size_t encodeInto(std::span<const std::byte> data, char* out) {
  return encodeWith(data, out, true);
}

std::string encode(std::span<const std::byte> data) {
  std::string s;
  s.resize_and_overwrite(encodedSize(data.size()),
                         [&](char* p, std::size_t) { return encodeWith(data, p, true); });
  return s;
}

std::string encodeRaw(std::span<const std::byte> data) {
  std::string s;
  s.resize_and_overwrite(rawEncodedSize(data.size()),
                         [&](char* p, std::size_t) { return encodeWith(data, p, false); });
  return s;
}

status decodeInto(std::string_view text, std::byte* out) { return decodeCleanInto(text, out); }

result<std::vector<std::byte>> decode(std::string_view text) {
  // Line breaks are rare on the wire, so the common case decodes in one pass and
  // only a failed pass looks for them.
  auto decoded = decodeClean(text);
  if (decoded || text.find_first_of("\r\n") == std::string_view::npos) return decoded;
  return decodeClean(withoutLineBreaks(text));
}

}  // namespace tavik::base64
