#include "base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

std::size_t encodeWith(std::span<const std::byte> data, char* out, bool pad) {
  char* const start = out;
  const std::size_t done = encodeGroups(data, out);
  out += encodeTail(data.subspan(done), out, pad);
  return static_cast<std::size_t>(out - start);
}

inline std::uint32_t decodeGroup(const char* s) {
  return kDec0[u8(s[0])] | kDec1[u8(s[1])] | kDec2[u8(s[2])] | kDec3[u8(s[3])];
}

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// The offset of the first character of the group at `s` that is not in the alphabet.
std::size_t firstBadIn(const char* s, std::size_t groupStart) {
  for (std::size_t k = 0; k < 4; ++k) {
    if (kDec3[u8(s[k])] & kBad) return groupStart + k;
  }
  return groupStart;
}

// Decodes text that holds no CR or LF.
Result<std::vector<std::byte>> decodeClean(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return std::vector<std::byte>{};
  if (n % 4 != 0) return fail(illegalAt(n / 4 * 4));
  const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  std::vector<std::byte> out(n / 4 * 3 - pad);
  std::byte* dst = out.data();
  const char* s = text.data();
  const std::size_t lastGroup = n - 4;
  for (std::size_t i = 0; i < lastGroup; i += 4, dst += 3) {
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
  return out;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') kept += c;
  }
  return kept;
}

}  // namespace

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

Result<std::vector<std::byte>> decode(std::string_view text) {
  // Line breaks are rare on the wire, so the common case decodes in one pass and
  // only a failed pass looks for them.
  auto decoded = decodeClean(text);
  if (decoded || text.find_first_of("\r\n") == std::string_view::npos) return decoded;
  return decodeClean(withoutLineBreaks(text));
}

}  // namespace tavik::base64
