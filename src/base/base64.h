// Base64 in the standard alphabet (RFC 4648, section 4): the padded form carries
// transfer data on the wire, the unpadded form shows host-key fingerprints
// ("SHA256:..."). Both directions work on whole groups through lookup tables and
// write into storage sized once, so megabyte chunks cost no per-byte appends.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::base64 {

// Characters of the padded encoding of `n` bytes.
constexpr std::size_t encodedSize(std::size_t n) { return (n + 2) / 3 * 4; }
// Characters of the unpadded encoding of `n` bytes.
constexpr std::size_t rawEncodedSize(std::size_t n) { return (n * 8 + 5) / 6; }

// Writes the padded encoding of `data` to `out`, which must have room for
// encodedSize(data.size()) characters. Returns the number of characters written.
std::size_t encodeInto(std::span<const std::byte> data, char* out);

// The padded encoding of `data`.
std::string encode(std::span<const std::byte> data);
// The encoding of `data` without '=' padding.
std::string encodeRaw(std::span<const std::byte> data);

// Decodes padded standard base64. CR and LF anywhere are ignored; what remains must
// have a length that is a multiple of 4, consist of alphabet characters, and may
// end in one or two '='. Bits left over in the last group need not be zero.
// On failure: "illegal base64 data at input byte <n>" (the offset n counts the
// characters that remain after CR and LF are removed).
result<std::vector<std::byte>> decode(std::string_view text);

// The bytes that `text` decodes to when it is valid and holds no line breaks.
constexpr std::size_t decodedSize(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 4 || n % 4 != 0) return n / 4 * 3;
  return n / 4 * 3 - (text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2);
}

// `text` without its CR and LF characters.
std::string withoutLineBreaks(std::string_view text);

// Decodes like decode() straight into `out`, which has room for decodedSize(text)
// bytes, but takes no line breaks: a CR or LF fails like any other character that is
// not base64. On failure `out` may hold part of the result.
status decodeInto(std::string_view text, std::byte* out);

}  // namespace tavik::base64
