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
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 first
#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "net/tcp_conn.h"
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

std::string wsaFailure(const char* op) {
  return std::string(op) + ": " + systemErrorText(::WSAGetLastError());
}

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

class ownedSocket {
 public:
  explicit ownedSocket(SOCKET s) : s_(s) {}
  ownedSocket(ownedSocket&& other) noexcept : s_(other.release()) {}
  ownedSocket& operator=(ownedSocket&&) = delete;
  ~ownedSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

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

// A connected pair of loopback sockets: {libssh's end, the relay's end}. The
// listener takes only the connection that comes from our own end, so another local
// program that connects first gets nothing.
result<std::pair<ownedSocket, ownedSocket>> loopbackPair() {
  ownedSocket listener(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (listener.get() == INVALID_SOCKET) return fail(wsaFailure("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(wsaFailure("listen"));
  }
  ownedSocket ours(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (ours.get() == INVALID_SOCKET ||
      ::connect(ours.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return fail(wsaFailure("connect"));
  }
  sockaddr_in local{};
  int localLen = sizeof local;
  if (::getsockname(ours.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail(wsaFailure("getsockname"));
  }
  // Our connect has completed, so its connection waits in the backlog: strangers
  // ahead of it are turned away, and it comes within the backlog's few entries.
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    ownedSocket theirs(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen));
    if (theirs.get() == INVALID_SOCKET) return fail(wsaFailure("accept"));
    if (peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
      return std::pair{std::move(ours), std::move(theirs)};
    }
  }
  return fail("accept: other programs connected to the agent's loopback socket");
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
  agentRelay(ownedSocket socket, ownedHandle pipe, ownedHandle socketEvent, ownedHandle ioEvent)
      : socket_(std::move(socket)),
        pipe_(std::move(pipe)),
        socketEvent_(std::move(socketEvent)),
        ioEvent_(std::move(ioEvent)) {}

  // Makes the relay's socket signal its event (which also makes it non-blocking).
  static result<std::unique_ptr<agentRelay>> make(ownedSocket socket, ownedHandle pipe) {
    ownedHandle socketEvent(::WSACreateEvent());
    ownedHandle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!socketEvent || !ioEvent)
      return fail(systemError("event: ", static_cast<int>(::GetLastError())));
    if (::WSAEventSelect(socket.get(), socketEvent.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      return fail(wsaFailure("WSAEventSelect"));
    }
    return std::make_unique<agentRelay>(std::move(socket), std::move(pipe), std::move(socketEvent),
                                        std::move(ioEvent));
  }

  void run() {
    std::vector<char> body;
    while (relayMessage(&agentRelay::fromSocket, &agentRelay::toPipe, body) &&
           relayMessage(&agentRelay::fromPipe, &agentRelay::toSocket, body)) {
    }
    // A graceful end, so that libssh reads the end of the stream rather than a reset.
    ::shutdown(socket_.get(), SD_SEND);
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

  // Waits for the socket's next event and clears it; false once the peer has closed
  // or shut down its end.
  bool socketEvent() {
    ::WaitForSingleObject(socketEvent_.get(), INFINITE);
    WSANETWORKEVENTS events{};
    if (::WSAEnumNetworkEvents(socket_.get(), socketEvent_.get(), &events) != 0) return false;
    return (events.lNetworkEvents & FD_CLOSE) == 0;
  }

  bool fromSocket(char* p, std::size_t n) {
    while (n > 0) {
      const int got = ::recv(socket_.get(), p, static_cast<int>(n), 0);
      if (got == 0) return false;
      if (got < 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // Bytes that came with the close are still read: only recv tells the end.
        socketEvent();
        continue;
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  bool toSocket(char* p, std::size_t n) {
    while (n > 0) {
      const int sent = ::send(socket_.get(), p, static_cast<int>(n), 0);
      if (sent < 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK || !socketEvent()) return false;
        continue;
      }
      p += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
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
    const std::array<HANDLE, 2> waits{ioEvent_.get(), socketEvent_.get()};
    for (;;) {
      const DWORD which = ::WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE);
      if (which == WAIT_OBJECT_0) return true;
      if (which != WAIT_OBJECT_0 + 1 || !socketEvent()) return false;
      // The event may still tell of bytes of the request already read.
      u_long unread = 0;
      if (::ioctlsocket(socket_.get(), FIONREAD, &unread) != 0 || unread > 0) return false;
    }
  }

  ownedSocket socket_;
  ownedHandle pipe_;
  ownedHandle socketEvent_;
  ownedHandle ioEvent_;
};

}  // namespace

result<std::intptr_t> connectSSHAgent() {
  initNetwork();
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
