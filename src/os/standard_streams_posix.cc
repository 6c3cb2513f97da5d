// The process's standard input and output on POSIX systems: file descriptors 0 and 1,
// read and written directly (the frame layer does its own buffering).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "os/standard_streams.h"
#include "os/system_error.h"

namespace tavik {
namespace {

class fdInput final : public inputStream {
 public:
  result<std::size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return fail(endOfStreamError());
      if (errno != EINTR) return fail(systemError("read /dev/stdin: ", errno));
    }
  }
};

class fdOutput final : public outputStream {
 public:
  fdOutput() {
    struct stat st {};
    lends_ = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  }

  status write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
      if (n >= 0) {
        advance(data, n);
      } else if (errno != EINTR) {
        return fail(systemError("write /dev/stdout: ", errno));
      }
    }
    return {};
  }

  // A large frame goes into the pipe as the pages that hold it: the kernel copies
  // them once, straight to the reader, and holds the pipe only for a moment, so a
  // reader waiting for the next frame does not spin on it while it fills.
  result<bool> lend(std::span<const std::byte> data) override {
    constexpr std::size_t kLendFrom = 64 * 1024;
    if (!lends_ || data.size() < kLendFrom) return outputStream::lend(data);  // copies
    bool lent = false;
    while (!data.empty()) {
      iovec piece{const_cast<std::byte*>(data.data()), data.size()};
      const ssize_t n = ::vmsplice(STDOUT_FILENO, &piece, 1, 0);
      if (n >= 0) {
        advance(data, n);
        lent = true;
      } else if (errno == EINTR) {
        continue;
      } else if (!lent && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
        // Not a pipe this call can fill after all: copy from now on.
        lends_ = false;
        return outputStream::lend(data);
      } else {
        return fail(systemError("write /dev/stdout: ", errno));
      }
    }
    return true;
  }

  // What is still in the pipe has not been taken. Counting the bytes written before
  // asking the pipe errs low when another frame goes in meanwhile, never high.
  std::uint64_t taken() override {
    const std::uint64_t writtenBefore = written();
    int queued = 0;
    if (::ioctl(STDOUT_FILENO, FIONREAD, &queued) != 0) return 0;
    const auto inPipe = static_cast<std::uint64_t>(queued);
    return inPipe < writtenBefore ? writtenBefore - inPipe : 0;
  }

  std::uint64_t written() override { return written_.load(std::memory_order_acquire); }

 private:
  void advance(std::span<const std::byte>& data, ssize_t n) {
    data = data.subspan(static_cast<std::size_t>(n));
    written_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
  }

  bool lends_ = false;  // changed only by lend, which runs on one thread at a time
  std::atomic<std::uint64_t> written_{0};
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

std::unique_ptr<inputStream> standardInput() {
  widenPipe(STDIN_FILENO);
  return std::make_unique<fdInput>();
}

std::unique_ptr<outputStream> standardOutput() {
  // When the browser goes away, a write to the pipe must fail with EPIPE and let the
  // host stop in order, not kill the process with SIGPIPE.
  static std::once_flag ignored;
  std::call_once(ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
  widenPipe(STDOUT_FILENO);
  return std::make_unique<fdOutput>();
}

}  // namespace tavik
