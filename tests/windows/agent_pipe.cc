// Test tool, Windows only: an SSH agent on a named pipe, as the Windows OpenSSH agent
// serves one, that answers with the agent behind a TCP port of this machine.
// Usage: agent_pipe PIPE-NAME PORT. Each client of the pipe gets a connection of
// its own to 127.0.0.1:PORT, and the bytes pass through unchanged both ways; when
// either side ends, both connections end. Prints "ready" once the pipe takes
// clients; runs until it is killed.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 first
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct client {
  HANDLE pipe;
  SOCKET socket;
};

// Both connections end: the pipe's client is cut off at once (as when the agent
// exits), and the other direction's blocked call fails.
void endBoth(const client& c) {
  ::DisconnectNamedPipe(c.pipe);
  ::CancelIoEx(c.pipe, nullptr);
  ::shutdown(c.socket, SD_BOTH);
}

// An overlapped read or write on the pipe, waited for; bytes moved, 0 at the end.
DWORD pipeIO(HANDLE pipe, bool write, char* p, DWORD n) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL ok =
      write ? ::WriteFile(pipe, p, n, nullptr, &ov) : ::ReadFile(pipe, p, n, nullptr, &ov);
  DWORD done = 0;
  if ((ok || ::GetLastError() == ERROR_IO_PENDING) &&
      !::GetOverlappedResult(pipe, &ov, &done, TRUE)) {
    done = 0;
  }
  ::CloseHandle(ov.hEvent);
  return done;
}

void pipeToSocket(client c) {
  char buf[16384];
  for (DWORD got; (got = pipeIO(c.pipe, false, buf, sizeof buf)) > 0;) {
    for (DWORD sent = 0; sent < got;) {
      const int n = ::send(c.socket, buf + sent, static_cast<int>(got - sent), 0);
      if (n <= 0) return endBoth(c);
      sent += static_cast<DWORD>(n);
    }
  }
  endBoth(c);
}

void socketToPipe(client c) {
  char buf[16384];
  for (int got; (got = ::recv(c.socket, buf, sizeof buf, 0)) > 0;) {
    for (DWORD put = 0; put < static_cast<DWORD>(got);) {
      const DWORD n = pipeIO(c.pipe, true, buf + put, static_cast<DWORD>(got) - put);
      if (n == 0) return endBoth(c);
      put += n;
    }
  }
  endBoth(c);
}

void serve(client c) {
  std::thread back(socketToPipe, c);
  pipeToSocket(c);
  back.join();
  ::closesocket(c.socket);
  ::CloseHandle(c.pipe);
}

SOCKET connectTo(unsigned short port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_pipe PIPE-NAME PORT\n");
    return 2;
  }
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const auto port = static_cast<unsigned short>(std::wcstoul(argv[2], nullptr, 10));
  for (bool first = true;; first = false) {
    HANDLE pipe = ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "agent_pipe: CreateNamedPipe failed: %lu\n", ::GetLastError());
      return 1;
    }
    if (first) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD ignored = 0;
    const bool connected =
        ::ConnectNamedPipe(pipe, &ov) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
        (::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(pipe, &ov, &ignored, TRUE));
    ::CloseHandle(ov.hEvent);
    const SOCKET socket = connected ? connectTo(port) : INVALID_SOCKET;
    if (socket == INVALID_SOCKET) {
      ::CloseHandle(pipe);
      continue;
    }
    std::thread(serve, client{pipe, socket}).detach();
  }
}
