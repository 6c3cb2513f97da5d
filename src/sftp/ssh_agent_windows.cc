// The OpenSSH agent of Windows listens on a named pipe, and libssh speaks to an agent
// through a socket only: a loopback socket pair stands between them, and a thread of
// its own carries each request to the pipe and the answer back, one at a time (the
// agent protocol is strictly request and answer). The relay ends when libssh closes
// its end or the agent closes the pipe.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 first
#include <windows.h>

#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sftp/ssh_agent.h"

namespace tavik {
namespace {

constexpr const wchar_t* kOpenSSHAgentPipe = L"\\\\.\\pipe\\openssh-ssh-agent";
// The agent protocol's own bound on a message (OpenSSH's agent refuses larger ones).
constexpr std::uint32_t kMaxAgentMessage = 256u << 10;

std::string wsaFailure(const char* op) {
  return std::string(op) + ": winsock error " + std::to_string(::WSAGetLastError());
}

bool recvAll(SOCKET s, char* p, std::size_t n) {
  while (n > 0) {
    const int got = ::recv(s, p, static_cast<int>(n), 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool sendAll(SOCKET s, const char* p, std::size_t n) {
  while (n > 0) {
    const int sent = ::send(s, p, static_cast<int>(n), 0);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool readAll(HANDLE h, char* p, std::size_t n) {
  while (n > 0) {
    DWORD got = 0;
    if (!::ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr) || got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool writeAll(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(n), &put, nullptr) || put == 0) return false;
    p += put;
    n -= put;
  }
  return true;
}

std::uint32_t loadLength(const std::array<char, 4>& b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | static_cast<unsigned char>(b[3]);
}

// Moves one length-prefixed message from `read` to `write`; false at the end or on a
// message over the protocol's bound.
template <typename Read, typename Write>
bool relayMessage(Read read, Write write) {
  std::array<char, 4> length{};
  if (!read(length.data(), length.size())) return false;
  const std::uint32_t n = loadLength(length);
  if (n > kMaxAgentMessage) return false;
  std::vector<char> body(n);
  return read(body.data(), n) && write(length.data(), length.size()) && write(body.data(), n);
}

void relay(SOCKET s, HANDLE pipe) {
  const auto fromSocket = [s](char* p, std::size_t n) { return recvAll(s, p, n); };
  const auto toSocket = [s](const char* p, std::size_t n) { return sendAll(s, p, n); };
  const auto fromPipe = [pipe](char* p, std::size_t n) { return readAll(pipe, p, n); };
  const auto toPipe = [pipe](const char* p, std::size_t n) { return writeAll(pipe, p, n); };
  while (relayMessage(fromSocket, toPipe) && relayMessage(fromPipe, toSocket)) {
  }
  ::closesocket(s);
  ::CloseHandle(pipe);
}

// A connected pair of loopback sockets. The listener takes only the connection whose
// address is our own other end: another local program that connects first is refused.
result<std::pair<SOCKET, SOCKET>> socketPair() {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return fail(wsaFailure("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET ours = INVALID_SOCKET, theirs = INVALID_SOCKET;
  std::string failed;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    failed = wsaFailure("listen");
  } else if ((ours = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
             ::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failed = wsaFailure("connect");
  } else {
    sockaddr_in local{}, peer{};
    int localLen = sizeof local;
    ::getsockname(ours, reinterpret_cast<sockaddr*>(&local), &localLen);
    for (int tries = 0; tries < 8 && theirs == INVALID_SOCKET; ++tries) {
      int peerLen = sizeof peer;
      const SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
      if (s == INVALID_SOCKET) break;
      if (peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
        theirs = s;
      } else {
        ::closesocket(s);
      }
    }
    if (theirs == INVALID_SOCKET) failed = wsaFailure("accept");
  }
  ::closesocket(listener);
  if (!failed.empty()) {
    if (ours != INVALID_SOCKET) ::closesocket(ours);
    return fail(failed);
  }
  return std::pair{ours, theirs};
}

}  // namespace

result<std::intptr_t> connectSSHAgent() {
  HANDLE pipe = ::CreateFileW(kOpenSSHAgentPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return fail(err == ERROR_FILE_NOT_FOUND
                    ? std::string("the OpenSSH agent service is not running")
                    : "the OpenSSH agent's pipe: system error " + std::to_string(err));
  }
  auto pair = socketPair();
  if (!pair) {
    ::CloseHandle(pipe);
    return fail(pair.error());
  }
  try {
    std::thread(relay, pair->second, pipe).detach();
  } catch (const std::system_error&) {
    ::closesocket(pair->first);
    ::closesocket(pair->second);
    ::CloseHandle(pipe);
    return fail("could not start a thread for the agent");
  }
  return static_cast<std::intptr_t>(pair->first);
}

}  // namespace tavik
