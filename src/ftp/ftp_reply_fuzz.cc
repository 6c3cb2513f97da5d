// Feeds arbitrary server output to the reply reader, in uneven pieces, until it
// fails: it must never crash, hang or hold more than its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ftp/ftp_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so replies split across reads are covered.
  const std::size_t step = 1 + data[0] % 64;
  std::size_t pos = 1;
  tavik::lineReader reader([&](std::span<std::byte> buf) -> tavik::result<std::size_t> {
    if (pos >= size) return tavik::fail(tavik::endOfStreamError());
    std::size_t n = std::min({buf.size(), step, size - pos});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return n;
  });
  for (;;) {
    auto reply = tavik::readReply(reader);
    if (!reply) break;
    if (reply->code < 100 || reply->code > 599 || reply->lines.empty()) __builtin_trap();
    if (reply->text().size() > tavik::kFtpMaxReplyBytes + tavik::kFtpMaxReplyLines) {
      __builtin_trap();
    }
  }
  return 0;
}
