// Feeds arbitrary server bytes through the packet splitter and every reply parser.
#include <cstddef>
#include <cstdint>

#include "sftp/sftp_packet.h"

using namespace tavik::sftp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  packetSplitter s;
  // Two feeds, so a packet split across reads is covered too.
  const std::size_t half = size / 2;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  s.feed(std::span(bytes, half));
  for (int pass = 0; pass < 2; ++pass) {
    for (;;) {
      auto r = s.next();
      if (!r || !*r) break;
      const reply& rep = **r;
      (void)parseVersion(rep);
      (void)parseLimits(rep);
      (void)statusError(rep);
      (void)parseHandle(rep);
      if (auto names = parseNames(rep)) {
        for (const auto& n : *names) (void)modeLetters(n.attrs);
      }
      (void)parseAttrs(rep);
      (void)parseData(rep);
      (void)parseStatusOnly(rep);
    }
    if (pass == 0) s.feed(std::span(bytes + half, size - half));
  }
  return 0;
}
