// A synchronous in-memory pipe: what one thread writes, another reads, with no
// buffer in between.
//
// write() returns only once readers have taken every byte, so the writer never runs
// ahead of the reader by more than the one write under way. Either end can be closed
// with an error, which the other end then sees: an upload's store task closes the
// reading end with the server's refusal, and the uploader's next write fails with it.
// Safe for one reader and any number of writers on any threads (writes are served
// one after another, never interleaved); the close functions may be called from any
// thread at any time, also while a read or write waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/mutex.h"

namespace tavik {

// "io: read/write on closed pipe": a read or write on an end that was closed.
const error& closedPipeError();

class syncPipe {
 public:
  syncPipe() = default;
  syncPipe(const syncPipe&) = delete;
  syncPipe& operator=(const syncPipe&) = delete;

  // Reading end. Waits for a writer's bytes and copies up to buf.size() of them.
  // Returns the count (> 0); once the writing end is closed and no bytes wait, the
  // error it was closed with (endOfStreamError() for a plain close); after
  // closeRead(), closedPipeError(). An empty buf returns 0 at once.
  result<std::size_t> read(std::span<std::byte> buf);

  // Writing end. Hands all bytes to readers and returns when they took them. Fails
  // with closedPipeError() after closeWrite(), and with the reading end's close error
  // (closedPipeError() when it was closed without one) once the reader is gone; the
  // bytes taken until then stay taken. An empty write succeeds at once.
  status write(std::span<const std::byte> data);

  // Closes the reading end: waiting and later writes fail with `err`, or with
  // closedPipeError() when it is none. The first close wins; later calls do nothing.
  void closeRead(std::optional<error> err = std::nullopt);
  // Closes the writing end: reads see `err` after the last bytes, or the end of the
  // stream when it is none. The first close wins; later calls do nothing.
  void closeWrite(std::optional<error> err = std::nullopt);

 private:
  mutex writers_;  // serialises writes, so one write's bytes stay together
  mutex mu_;
  std::condition_variable cv_;
  std::span<const std::byte> pending_ GUARDED_BY(mu_);  // what the current write still offers
  bool readClosed_ GUARDED_BY(mu_) = false;
  std::optional<error> readErr_ GUARDED_BY(mu_);
  bool writeClosed_ GUARDED_BY(mu_) = false;
  std::optional<error> writeErr_ GUARDED_BY(mu_);
};

}  // namespace tavik
