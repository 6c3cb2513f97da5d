// Fuzz target for the general JSON reader: arbitrary bytes are read. Besides crashes,
// sanitizer reports and hangs it checks that every refusal says where, and that a
// document read once comes back unchanged from its own encoding: the encoder writes
// what the reader reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/json_reader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto v = tavik::json::read(input);
  if (!v) {
    const std::string& text = v.error().text();
    check(text.starts_with("json: ") && text.find(" at line ") != std::string::npos);
    return 0;
  }
  const std::string encoded = tavik::json::encode(*v);
  const auto again = tavik::json::read(encoded);
  check(again.has_value() && tavik::json::encode(*again) == encoded);
  return 0;
}
