// The SSH agents of Windows listen on named pipes, and libssh speaks to an agent
// through a socket only: a connected pair of loopback sockets stands between them,
// libssh holds one end, and a relay task carries each request from the other end to
// the pipe and the agent's answer back. The agent protocol is strictly request and
// answer, so the relay moves one whole message at a time.
//
// The relay ends when libssh closes or shuts down its end (the session ends, or its
// context does), when the agent closes the pipe, or on a message larger than the
// protocol allows. It waits on the socket's event while the agent works on an
// answer, so neither a silent nor a vanished agent keeps it, and it closes the pipe
// and its socket on every way out. Closing its socket ends a read libssh is waiting
// in, since libssh's end then sees the end of the stream.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "net/event_socket_windows.h"
#include "os/environment.h"
#include "os/system_error.h"
#include "os/wide_windows.h"
#include "sftp/ssh_agent.h"

namespace tavik {
namespace {

// The Windows OpenSSH agent's pipe, used unless SSH_AUTH_SOCK names another pipe.
constexpr wchar_t kOpenSSHAgentPipe[] = L"\\\\.\\pipe\\openssh-ssh-agent";
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
// libssh refuses an answer over 256 KiB, and agents refuse requests that large.
constexpr std::uint32_t kMaxAgentMessage = 256u << 10;
// How long to wait for a free instance of a busy pipe: an agent makes the next
// instance as soon as it has taken the previous connection.
constexpr DWORD kPipeBusyWaitMs = 250;

// The pipe SSH_AUTH_SOCK names, as OpenSSH on Windows allows, else OpenSSH's own.
// A Unix socket's path there (a shell that shares the variable with POSIX tools)
// is not a pipe and is passed over.
std::wstring agentPipeName() {
  const auto named = environmentVariable("SSH_AUTH_SOCK");
  if (named && named->size() > kPipePrefix.size() &&
      std::equal(kPipePrefix.begin(), kPipePrefix.end(), named->begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return windows::widen(*named);
  }
  return kOpenSSHAgentPipe;
}

struct handleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using ownedHandle = std::unique_ptr<void, handleCloser>;

result<ownedHandle> openPipe(const std::wstring& name) {
  for (int attempt = 0;; ++attempt) {
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return ownedHandle(pipe);
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_BUSY && attempt == 0 && ::WaitNamedPipeW(name.c_str(), kPipeBusyWaitMs)) {
      continue;
    }
    if (err == ERROR_FILE_NOT_FOUND) return fail("no agent listens on " + windows::narrow(name));
    return fail(systemError(windows::narrow(name) + ": ", static_cast<int>(err)));
  }
}

std::uint32_t loadLength(const std::array<char, 4>& b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[3])};
}

// Carries messages between libssh's socket and the agent's pipe until either side
// ends; owns both. Runs on a task of its own; run() returns when the relay is over.
class agentRelay {
 public:
  agentRelay(eventSocket socket, ownedHandle pipe, ownedHandle ioEvent)
      : socket_(std::move(socket)), pipe_(std::move(pipe)), ioEvent_(std::move(ioEvent)) {}

  static result<std::unique_ptr<agentRelay>> make(netsys::socketHandle socket, ownedHandle pipe) {
    auto watched = eventSocket::make(std::move(socket));
    if (!watched) return fail(watched.error());
    ownedHandle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent) return fail(systemError("event: ", static_cast<int>(::GetLastError())));
    return std::make_unique<agentRelay>(std::move(*watched), std::move(pipe), std::move(ioEvent));
  }

  void run() {
    std::vector<char> body;
    while (relayMessage(&agentRelay::fromSocket, &agentRelay::toPipe, body) &&
           relayMessage(&agentRelay::fromPipe, &agentRelay::toSocket, body)) {
    }
    // A graceful end, so that libssh reads the end of the stream rather than a reset.
    socket_.shutdownSend();
  }

 private:
  using transfer = bool (agentRelay::*)(char*, std::size_t);

  // Moves one length-prefixed message; false at either side's end or on a message
  // over the protocol's bound.
  bool relayMessage(transfer read, transfer write, std::vector<char>& body) {
    std::array<char, 4> length{};
    if (!(this->*read)(length.data(), length.size())) return false;
    const std::uint32_t n = loadLength(length);
    if (n > kMaxAgentMessage) return false;
    body.resize(n);
    return (this->*read)(body.data(), n) && (this->*write)(length.data(), length.size()) &&
           (this->*write)(body.data(), n);
  }

  bool fromSocket(char* p, std::size_t n) {
    return socket_.readFull(std::as_writable_bytes(std::span(p, n))).has_value();
  }
  bool toSocket(char* p, std::size_t n) {
    return socket_.writeAll(std::as_bytes(std::span(p, n))).has_value();
  }
  bool fromPipe(char* p, std::size_t n) { return pipeIO(false, p, n); }
  bool toPipe(char* p, std::size_t n) { return pipeIO(true, p, n); }

  // One overlapped read or write on the pipe at a time, while the socket is watched:
  // libssh speaks only after the answer, so an event on the socket meanwhile is its
  // end (or bytes out of turn, which end the relay too). A pipe in message mode
  // answers a read shorter than the message with ERROR_MORE_DATA and the bytes that
  // fit: the rest comes with the next read.
  bool pipeIO(bool write, char* p, std::size_t n) {
    const auto failed = [] {
      const DWORD err = ::GetLastError();
      return err != ERROR_IO_PENDING && err != ERROR_MORE_DATA;
    };
    while (n > 0) {
      OVERLAPPED ov{};
      ov.hEvent = ioEvent_.get();
      const DWORD ask = static_cast<DWORD>(n);
      const BOOL ok = write ? ::WriteFile(pipe_.get(), p, ask, nullptr, &ov)
                            : ::ReadFile(pipe_.get(), p, ask, nullptr, &ov);
      if (!ok && failed()) return false;
      if (!ok && !awaitPipe()) {
        ::CancelIoEx(pipe_.get(), &ov);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);
        return false;
      }
      DWORD done = 0;
      if ((!::GetOverlappedResult(pipe_.get(), &ov, &done, TRUE) && failed()) || done == 0) {
        return false;
      }
      p += done;
      n -= done;
    }
    return true;
  }

  // Waits until the pending pipe operation completes (true) or the socket's peer
  // has ended or spoken out of turn (false).
  bool awaitPipe() {
    const std::array<HANDLE, 2> waits{ioEvent_.get(), socket_.event()};
    for (;;) {
      const DWORD which = ::WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE);
      if (which == WAIT_OBJECT_0) return true;
      if (which != WAIT_OBJECT_0 + 1 || !socket_.silent()) return false;
    }
  }

  eventSocket socket_;
  ownedHandle pipe_;
  ownedHandle ioEvent_;
};

}  // namespace

result<std::intptr_t> connectSSHAgent() {
  auto pipe = openPipe(agentPipeName());
  if (!pipe) return fail(pipe.error());
  auto pair = loopbackPair();
  if (!pair) return fail(pair.error());
  auto relay = agentRelay::make(std::move(pair->second), std::move(*pipe));
  if (!relay) return fail(relay.error());
  auto started = startTask([relay = std::move(*relay)] { relay->run(); });
  if (!started) return fail(started.error());
  return static_cast<std::intptr_t>(pair->first.release());
}

}  // namespace tavik
