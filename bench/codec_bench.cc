// How fast the wire codec moves transfer data, against OpenSSL's base64 on the same
// bytes in the same run:
//  (a) a download's "data" event: 196,608 bytes encoded into a whole frame, as the
//      request server sends it, against EVP_EncodeBlock on the bytes alone;
//  (b) an upload's "chunk" frame with 4 MiB of base64: decoded into a message and
//      then into bytes, against EVP_DecodeBlock on the base64 alone.
// Prints the best of several rounds and the ratio ours / OpenSSL (lower is better).
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "base/base64.h"
#include "host/protocol.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Best time per call, in microseconds, over `rounds` rounds of `calls` calls each.
double bestMicros(int rounds, int calls, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = clock_type::now();
    for (int i = 0; i < calls; ++i) work();
    const std::chrono::duration<double, std::micro> took = clock_type::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

class discardOutput : public tavik::outputStream {
 public:
  tavik::status write(std::span<const std::byte> data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

std::vector<std::byte> randomBytes(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

volatile int sink;

void row(const char* what, double ours, double theirs) {
  std::printf("%-44s %10.1f %10.1f %8.2f\n", what, ours, theirs, ours / theirs);
}

}  // namespace

int main() {
  std::printf("%-44s %10s %10s %8s\n", "case", "ours us", "openssl us", "ratio");

  {
    const auto data = randomBytes(196'608);
    discardOutput out;
    tavik::writer w(out);
    const double ours = bestMicros(15, 200, [&] {
      tavik::json::object event{
          {"b64", tavik::json::base64Bytes{data}}, {"event", "data"}, {"id", std::int64_t{123456}}};
      if (!w.send(event)) std::abort();
    });
    std::vector<unsigned char> encoded(tavik::base64::encodedSize(data.size()) + 1);
    const double theirs = bestMicros(15, 200, [&] {
      sink = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()));
    });
    row("data event frame, 196,608 bytes", ours, theirs);
  }

  {
    const auto data = randomBytes(3 << 20);
    const std::string b64 = tavik::base64::encode(data);
    const std::string body = R"({"op":"chunk","target":77,"b64":")" + b64 + R"("})";
    const double ours = bestMicros(9, 10, [&] {
      auto m = tavik::decodeMessage(body);
      if (!m) std::abort();
      auto bytes = tavik::base64::decode(m->B64.in(body));
      if (!bytes || bytes->size() != data.size()) std::abort();
    });
    std::vector<unsigned char> decoded(b64.size());
    const double theirs = bestMicros(9, 10, [&] {
      sink = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                             static_cast<int>(b64.size()));
    });
    row("chunk frame, 4 MiB of base64", ours, theirs);
    // Where the time goes: the message parse and the base64 decode on their own.
    const double parse = bestMicros(9, 10, [&] { sink = tavik::decodeMessage(body)->Target; });
    row("  of which: decodeMessage", parse, theirs);
    const double decode = bestMicros(9, 10, [&] { sink = tavik::base64::decode(b64)->size(); });
    row("  of which: base64 decode", decode, theirs);
  }
  return 0;
}
