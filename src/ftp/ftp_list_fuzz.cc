// Runs every line of arbitrary listing data through the MLSD and LIST parsers: they
// must never crash, and what they accept must be a name from the line itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ftp/ftp_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  while (!all.empty()) {
    std::size_t lf = all.find('\n');
    std::string_view line = all.substr(0, lf);
    all = lf == std::string_view::npos ? std::string_view() : all.substr(lf + 1);
    for (auto e : {tavik::parseMLSDLine(line), tavik::parseListLine(line, now)}) {
      if (e && (e->name.size() > line.size() || e->size < 0)) __builtin_trap();
    }
  }
  return 0;
}
