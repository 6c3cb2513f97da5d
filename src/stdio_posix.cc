// The process's standard input and output on POSIX systems: file descriptors 0 and 1,
// read and written directly (the frame layer does its own buffering).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "protocol.h"

namespace tavik {
namespace {

Error streamError(const char* what, int err) {
  const ErrorKind kind = err == EPIPE ? ErrorKind::kBrokenPipe : ErrorKind::kPlain;
  return Error(kind, std::string(what) + ": " + std::strerror(err));
}

class fdInput final : public InputStream {
 public:
  Result<std::size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(endOfStreamError());
      if (errno != EINTR) return fail(streamError("read /dev/stdin", errno));
    }
  }
};

class fdOutput final : public OutputStream {
 public:
  Status write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        return fail(streamError("write /dev/stdout", errno));
      }
    }
    return {};
  }
};

// A download's event is a quarter of a megabyte and an upload's chunk more than one,
// while a pipe holds 64 KiB by default: each frame would take several turns of
// writer and reader. Ask for the largest pipe an unprivileged process may have; on
// anything but a pipe, or above the limit, the call fails and nothing changes.
void widenPipe(int fd) {
  constexpr int kWanted = 1 << 20;
#ifdef F_SETPIPE_SZ
  (void)::fcntl(fd, F_SETPIPE_SZ, kWanted);
#else
  (void)fd;
  (void)kWanted;
#endif
}

}  // namespace

std::unique_ptr<InputStream> standardInput() {
  widenPipe(STDIN_FILENO);
  return std::make_unique<fdInput>();
}

std::unique_ptr<OutputStream> standardOutput() {
  // When the browser goes away, a write to the pipe must fail with EPIPE and let the
  // host stop in order, not kill the process with SIGPIPE.
  static std::once_flag ignored;
  std::call_once(ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
  widenPipe(STDOUT_FILENO);
  return std::make_unique<fdOutput>();
}

}  // namespace tavik
