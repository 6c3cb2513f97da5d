// The process's standard input and output on Windows: the handles the browser gives
// the host, read and written with ReadFile and WriteFile. Going below the C runtime
// means no text-mode translation can touch a frame (no CR inserted before LF, no
// Ctrl-Z taken as the end), which is what binary mode would otherwise have to ensure.
#include <windows.h>

#include <algorithm>

#include "os/standard_streams.h"
#include "os/system_error.h"

namespace tavik {
namespace {

// One call moves at most this much; DWORD counts and pipe quotas both prefer it small.
constexpr std::size_t kMaxTransfer = 1u << 20;

class handleInput final : public inputStream {
 public:
  result<std::size_t> read(std::span<std::byte> buf) override {
    const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail(endOfStreamError());
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxTransfer));
    if (!ReadFile(h, buf.data(), want, &got, nullptr)) {
      const DWORD err = GetLastError();
      // The writing end closed: for a pipe that is the ordinary end of the input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return fail(endOfStreamError());
      return fail(systemError("read standard input: ", err));
    }
    if (got == 0) return fail(endOfStreamError());
    return static_cast<std::size_t>(got);
  }
};

class handleOutput final : public outputStream {
 public:
  status write(std::span<const std::byte> data) override {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return fail(systemError("write standard output: ", ERROR_INVALID_HANDLE));
    }
    while (!data.empty()) {
      DWORD put = 0;
      const DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
      if (!WriteFile(h, data.data(), want, &put, nullptr)) {
        return fail(systemError("write standard output: ", GetLastError()));
      }
      if (put == 0) return fail(systemError("write standard output: ", ERROR_WRITE_FAULT));
      data = data.subspan(put);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<inputStream> standardInput() { return std::make_unique<handleInput>(); }
std::unique_ptr<outputStream> standardOutput() { return std::make_unique<handleOutput>(); }

}  // namespace tavik
