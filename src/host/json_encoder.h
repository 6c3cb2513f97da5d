// The JSON model and its encoder, with the conventions of the wire: object members in
// ascending key order, directory entries in their declared member order, "<", ">",
// "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, no white space.
// Values are built for the wire or read from a document (json_reader.h). Pure
// functions; values are plain data owned by their builder.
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

struct value;
using array = std::vector<value>;
// A string-keyed map; std::map keeps the keys in ascending order, as written.
using object = std::map<std::string, value, std::less<>>;

// Bytes that are written as a standard base64 string with padding, encoded straight
// into the output (a data event's chunk never becomes a std::string of its own).
// The bytes must outlive the encoding call.
struct base64Bytes {
  std::span<const std::byte> bytes;
};

struct value {
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, array, object,
               std::vector<entry>, base64Bytes>
      v;

  value() : v(nullptr) {}
  value(std::nullptr_t) : v(nullptr) {}
  value(bool b) : v(b) {}
  value(int i) : v(static_cast<std::int64_t>(i)) {}
  value(std::int64_t i) : v(i) {}
  // Written in the shortest form that reads back as the same double; a value that is
  // not finite (which JSON cannot hold) as null.
  value(double d) : v(d) {}
  value(const char* s) : v(std::string(s)) {}
  value(std::string s) : v(std::move(s)) {}
  value(array a) : v(std::move(a)) {}
  value(object o) : v(std::move(o)) {}
  value(std::vector<entry> e) : v(std::move(e)) {}
  value(base64Bytes b) : v(b) {}
};

// Appends the JSON text of `v` to `out`.
void encode(const value& v, std::string& out);
std::string encode(const value& v);

// Appends `s` as a JSON string (quotes included) with the wire's escapes.
void encodeString(std::string_view s, std::string& out);

// Appends one directory entry as it appears inside a list of entries.
void encodeEntry(const entry& e, std::string& out);

}  // namespace tavik::json
