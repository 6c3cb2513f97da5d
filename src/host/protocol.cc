#include "host/protocol.h"

#include <algorithm>
#include <cstring>
#include <mutex>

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

frameReader::frameReader(inputStream& in) : in_(in), buf_(kReadBuffer) {}

result<std::string_view> frameReader::readMessage() {
  char header[kHeaderBytes];
  if (auto st = fill(header); !st) return fail(st.error());
  const std::uint32_t length = readLittleEndian32(header);
  if (length > kMaxIncomingFrame) {
    return fail("message of " + std::to_string(length) + " bytes is too large");
  }
  if (body_.capacity() > kKeptBodyBytes && length <= kKeptBodyBytes) body_ = {};
  // The size handed to the callback is not used: libstdc++ 12 passes the grown
  // capacity there when the string has to grow.
  body_.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  if (auto st = fill(body_); !st) {
    // The header promised a body, so its end is a truncation even before its first byte.
    if (st.error().kind() == errorKind::kEndOfStream) return fail(unexpectedEndOfStreamError());
    return fail(st.error());
  }
  return std::string_view(body_.data(), body_.size());
}

std::string frameReader::takeBody(std::string replacement) {
  std::swap(body_, replacement);
  return replacement;
}

// Copies what the buffer holds, reads large remainders straight into `dst`, and
// refills the buffer for small ones. endOfStreamError() when the input ends before
// the first byte, unexpectedEndOfStreamError() when it ends after it.
status frameReader::fill(std::span<char> dst) {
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
      if (got.error().kind() == errorKind::kEndOfStream && done > 0) {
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

namespace {

// Memory the reader may still take from must outlive the writer that lent it: it is
// kept, reachable, until the process ends.
void keepUntilExit(std::string buffer) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::string>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(buffer));
}

}  // namespace

writer::writer(outputStream& out) : out_(out) {}

writer::~writer() {
  const std::uint64_t taken = out_.taken();
  for (lentBuffer& b : lent_) {
    if (b.end > taken) keepUntilExit(std::move(b.bytes));
  }
}

status writer::send(const json::value& body) {
  // The header goes in front of the text in the same buffer, so the frame reaches
  // the pipe in one write and is never split between two tasks' frames. Buffers are
  // used again: a download sends hundreds of quarter-megabyte frames, and a fresh
  // buffer for each would have its pages faulted in anew every time.
  std::string frame = takeBuffer();
  frame.assign(kHeaderBytes, '\0');
  json::encode(body, frame);
  return sendFrame(std::move(frame));
}

status writer::sendFrame(std::string frame) {
  const std::size_t length = frame.size() - kHeaderBytes;
  if (length > kMaxOutgoingText) {
    return fail(error(errorKind::kMessageTooLarge,
                      "message of " + std::to_string(length) + " bytes is too large for Chrome"));
  }
  writeLittleEndian32(frame.data(), static_cast<std::uint32_t>(length));

  mutexLock lock(mu_);
  if (failed_) return fail(*failed_);
  result<bool> lent = out_.lend(std::as_bytes(std::span(frame)));
  if (!lent) {
    failed_ = lent.error();
    // Part of the frame may be in the reader's hands: its memory is never used again.
    keepUntilExit(std::move(frame));
    return std::unexpected(lent.error());
  }
  const std::uint64_t end = out_.written();
  lock.unlock();

  mutexLock buffers(buffersMu_);
  if (*lent) {
    lent_.push_back({std::move(frame), end});
  } else {
    keepFree(std::move(frame));
  }
  return {};
}

std::string writer::takeBuffer() {
  mutexLock lock(buffersMu_);
  if (free_.empty() && !lent_.empty()) {
    const std::uint64_t taken = out_.taken();
    std::erase_if(lent_, [&](lentBuffer& b) REQUIRES(buffersMu_) {
      if (b.end > taken) return false;
      keepFree(std::move(b.bytes));
      return true;
    });
  }
  if (free_.empty()) return {};
  std::string buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void writer::keepFree(std::string buffer) {
  // Neither a buffer larger than any frame that may go out nor more than a few.
  constexpr std::size_t kFreeBuffers = 8;
  if (buffer.capacity() > kHeaderBytes + kMaxOutgoingText || free_.size() >= kFreeBuffers) return;
  free_.push_back(std::move(buffer));
}

}  // namespace tavik
