// Fuzz target for the incoming side of the wire: arbitrary bytes go to the message
// decoder and to the base64 decoder. Besides crashes and sanitizer reports it checks
// two round trips: a decoded message's strings are valid UTF-8, so encoding them and
// decoding the text again must give them back unchanged; and bytes that base64
// accepted must come back from their own encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "host/protocol.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void roundTripMessage(const tavik::message& m, std::string_view body) {
  tavik::json::array trusted;
  for (const std::string& t : m.Trusted) trusted.emplace_back(t);
  const std::string text = tavik::json::encode(tavik::json::object{
      {"id", m.ID},
      {"op", m.Op},
      {"path", m.Path},
      {"noEpsv", m.NoEPSV},
      {"trusted", std::move(trusted)},
      {"b64", std::string(m.B64.in(body))},
  });
  const auto again = tavik::decodeMessage(text);
  check(again.has_value());
  check(again->ID == m.ID && again->Op == m.Op && again->Path == m.Path &&
        again->NoEPSV == m.NoEPSV && again->Trusted == m.Trusted && again->B64.in(text) == m.B64.in(body));
}

void roundTripBase64(std::string_view text) {
  const auto bytes = tavik::base64::decode(text);
  if (!bytes) return;
  const std::string encoded = tavik::base64::encode(*bytes);
  const auto again = tavik::base64::decode(encoded);
  check(again.has_value() && *again == *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto m = tavik::decodeMessage(input)) roundTripMessage(*m, input);
  roundTripBase64(input);
  return 0;
}
