#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace tavik {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kHeaderBytes = 4;

std::uint32_t readLittleEndian32(const char* p) {
  const auto b = [p](int i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i]));
  };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

void writeLittleEndian32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

frameReader::frameReader(InputStream& in) : in_(in), buf_(kReadBuffer) {}

Result<std::vector<char>> frameReader::readMessage() {
  char header[kHeaderBytes];
  if (auto st = fill(header); !st) return fail(st.error());
  const std::uint32_t length = readLittleEndian32(header);
  if (length > kMaxIncomingFrame) {
    return fail("message of " + std::to_string(length) + " bytes is too large");
  }
  std::vector<char> body(length);
  if (auto st = fill(body); !st) {
    // The header promised a body, so its end is a truncation even before its first byte.
    if (st.error().kind() == ErrorKind::kEndOfStream) return fail(unexpectedEndOfStreamError());
    return fail(st.error());
  }
  return body;
}

// Copies what the buffer holds, reads large remainders straight into `dst`, and
// refills the buffer for small ones. endOfStreamError() when the input ends before
// the first byte, unexpectedEndOfStreamError() when it ends after it.
Status frameReader::fill(std::span<char> dst) {
  std::size_t done = 0;
  while (done < dst.size()) {
    if (pos_ < end_) {
      const std::size_t n = std::min(end_ - pos_, dst.size() - done);
      std::memcpy(dst.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
      continue;
    }
    const bool direct = dst.size() - done >= buf_.size();
    std::span<char> target = direct ? dst.subspan(done) : std::span<char>(buf_);
    auto got = in_.read(std::as_writable_bytes(target));
    // A stream that reports no bytes without an error would spin this loop; it is
    // taken as the end of the input.
    if (got && *got == 0) got = fail(endOfStreamError());
    if (!got) {
      if (got.error().kind() == ErrorKind::kEndOfStream && done > 0) {
        return fail(unexpectedEndOfStreamError());
      }
      return fail(got.error());
    }
    if (direct) {
      done += *got;
    } else {
      pos_ = 0;
      end_ = *got;
    }
  }
  return {};
}

writer::writer(OutputStream& out) : out_(out) {}

Status writer::send(const json::Value& value) {
  // The header goes in front of the text in the same buffer, so the frame reaches
  // the pipe in one write and is never split between two tasks' frames. Each thread
  // keeps its buffer: a download sends hundreds of quarter-megabyte frames, and a
  // fresh buffer for each would have its pages faulted in anew every time.
  thread_local std::string frame;
  frame.assign(kHeaderBytes, '\0');
  json::encode(value, frame);
  Status sent = sendFrame(frame);
  // A buffer larger than any frame that may go out is not kept for the thread's life.
  if (frame.capacity() > kHeaderBytes + kMaxOutgoingText) std::string().swap(frame);
  return sent;
}

Status writer::sendFrame(std::string& frame) {
  const std::size_t length = frame.size() - kHeaderBytes;
  if (length > kMaxOutgoingText) {
    return fail("message of " + std::to_string(length) + " bytes is too large for Chrome");
  }
  writeLittleEndian32(frame.data(), static_cast<std::uint32_t>(length));

  std::lock_guard lock(mu_);
  if (failed_) return fail(*failed_);
  auto st = out_.write(std::as_bytes(std::span(frame)));
  if (!st) failed_ = st.error();
  return st;
}

}  // namespace tavik
