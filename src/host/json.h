// The outgoing JSON model and its encoder, with the conventions of the wire:
// object members in ascending key order, directory entries in their declared member
// order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// no white space. Pure functions; values are plain data owned by their builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "remote/backend.h"

namespace tavik::json {

struct Value;
using Array = std::vector<Value>;
// A string-keyed map; std::map keeps the keys in ascending order, as written.
using Object = std::map<std::string, Value, std::less<>>;

// Bytes that are written as a standard base64 string with padding, encoded straight
// into the output (a data event's chunk never becomes a std::string of its own).
// The bytes must outlive the encoding call.
struct Base64Bytes {
  std::span<const std::byte> bytes;
};

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object, std::vector<entry>,
               Base64Bytes>
      v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : v(i) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(std::vector<entry> e) : v(std::move(e)) {}
  Value(Base64Bytes b) : v(b) {}
};

// Appends the JSON text of `value` to `out`.
void encode(const Value& value, std::string& out);
std::string encode(const Value& value);

// Appends `s` as a JSON string (quotes included) with the wire's escapes.
void encodeString(std::string_view s, std::string& out);

}  // namespace tavik::json
