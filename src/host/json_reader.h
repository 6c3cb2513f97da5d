// The general JSON reader: any JSON text into json::value (json_encoder.h), for
// documents that people and other programs edit, such as the host manifest. It reads
// strictly and says where a text is broken: a fault's error reads
// "json: <what> at line <l>, column <c>" (columns count characters).
//
// What it takes: one value with white space around it (and a UTF-8 byte-order mark
// before it); strings of valid UTF-8 whose \u escapes pair their surrogates; at most
// kMaxReadDepth nested arrays and objects. A number without fraction or exponent that
// fits 64 signed bits becomes std::int64_t, any other a double (one too large or too
// small for a double, which would turn into infinity or zero, is a fault). In an
// object a later duplicate member wins.
//
// Threading: a pure function.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "host/json_encoder.h"

namespace tavik::json {

inline constexpr std::size_t kMaxReadDepth = 1000;

result<value> read(std::string_view text);

// The JSON name of a value's type: "null", "boolean", "number", "string", "array" or
// "object".
std::string_view typeName(const value& v);

}  // namespace tavik::json
