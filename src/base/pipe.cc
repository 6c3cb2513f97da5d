#include "base/pipe.h"

#include <algorithm>
#include <cstring>

namespace tavik {

const error& closedPipeError() {
  static const error err("io: read/write on closed pipe");
  return err;
}

result<std::size_t> syncPipe::read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  mutexLock lock(mu_);
  cv_.wait(lock.native(),
           [&]() REQUIRES(mu_) { return readClosed_ || !pending_.empty() || writeClosed_; });
  if (readClosed_) return fail(closedPipeError());
  if (!pending_.empty()) {
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    if (pending_.empty()) cv_.notify_all();
    return n;
  }
  return fail(writeErr_.value_or(endOfStreamError()));
}

status syncPipe::write(std::span<const std::byte> data) {
  mutexLock serial(writers_);
  mutexLock lock(mu_);
  if (writeClosed_) return fail(closedPipeError());
  if (readClosed_) return fail(readErr_.value_or(closedPipeError()));
  if (data.empty()) return {};
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock.native(),
           [&]() REQUIRES(mu_) { return pending_.empty() || readClosed_ || writeClosed_; });
  const bool taken = pending_.empty();
  // The span points into the caller's buffer, which is gone after we return.
  pending_ = {};
  if (taken) return {};
  if (readClosed_) return fail(readErr_.value_or(closedPipeError()));
  return fail(closedPipeError());
}

void syncPipe::closeRead(std::optional<error> err) {
  mutexLock lock(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = std::move(err);
  cv_.notify_all();
}

void syncPipe::closeWrite(std::optional<error> err) {
  mutexLock lock(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeErr_ = std::move(err);
  cv_.notify_all();
}

}  // namespace tavik
