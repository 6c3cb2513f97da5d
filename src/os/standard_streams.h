// Byte streams, and the process's standard input and output as such streams: the
// pipes of a browser that started the program as its native-messaging host.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace tavik {

// A byte source: the host's standard input, or a test's pipe. read is called by one
// thread at a time (the host's read loop).
class inputStream {
 public:
  virtual ~inputStream() = default;
  // Reads up to buf.size() bytes: a count > 0, endOfStreamError() at the end, or
  // the failure.
  virtual result<std::size_t> read(std::span<std::byte> buf) = 0;
};

// A byte sink: the host's standard output, or a test's pipe. write and lend are
// called by one thread at a time; written and taken by any thread at any time.
class outputStream {
 public:
  virtual ~outputStream() = default;
  // Writes all the bytes, or fails.
  virtual status write(std::span<const std::byte> data) = 0;
  // Writes all the bytes like `write`, but may hand the reader the memory that holds
  // them instead of a copy. True when it did: the bytes must then stay as they are
  // until `taken` reaches `written` as it was after this call. False when they were
  // copied. This stream copies.
  virtual result<bool> lend(std::span<const std::byte> data) {
    if (status st = write(data); !st) return std::unexpected(st.error());
    return false;
  }
  // For a stream that lends: how many bytes were written so far, and at least how
  // many of them the reader has taken. A stream that only copies need not count.
  virtual std::uint64_t written() { return 0; }
  virtual std::uint64_t taken() { return 0; }
};

// The process's standard input and output as unbuffered streams, read and written
// below the C runtime (so no text-mode translation on Windows). One implementation
// per system (standard_streams_posix.cc, standard_streams_windows.cc).
std::unique_ptr<inputStream> standardInput();
std::unique_ptr<outputStream> standardOutput();

}  // namespace tavik
