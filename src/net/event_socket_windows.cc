#include "net/event_socket_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "net/socket_sys.h"
#include "net/tcp_conn.h"
#include "os/system_error.h"

namespace tavik {

using namespace netsys;

namespace {

error wsaError(const char* step) {
  return systemError(std::string(step) + ": ", ::WSAGetLastError());
}

socketHandle openStream() {
  return socketHandle(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

}  // namespace

result<std::pair<socketHandle, socketHandle>> loopbackPair() {
  initNetwork();
  socketHandle listener = openStream();
  if (!listener.valid()) return fail(wsaError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(wsaError("listen"));
  }
  socketHandle first = openStream();
  if (!first.valid() || ::connect(first.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return fail(wsaError("connect"));
  }
  sockaddr_in local{};
  int localLen = sizeof local;
  if (::getsockname(first.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return fail(wsaError("getsockname"));
  }
  // The connect has completed, so its connection waits in the backlog: strangers
  // ahead of it are turned away, and it comes within the backlog's few entries.
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    socketHandle second(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen));
    if (!second.valid()) return fail(wsaError("accept"));
    if (peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
      return std::pair{std::move(first), std::move(second)};
    }
  }
  return fail("accept: other programs connected to the loopback socket");
}

result<eventSocket> eventSocket::make(socketHandle socket) {
  const WSAEVENT event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) return fail(wsaError("WSACreateEvent"));
  if (::WSAEventSelect(socket.get(), event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    const error failed = wsaError("WSAEventSelect");
    ::WSACloseEvent(event);
    return fail(failed);
  }
  return eventSocket(std::move(socket), event);
}

eventSocket::eventSocket(eventSocket&& other) noexcept
    : socket_(std::move(other.socket_)), event_(std::exchange(other.event_, nullptr)) {}

eventSocket::~eventSocket() {
  socket_.reset();
  if (event_) ::WSACloseEvent(event_);
}

bool eventSocket::awaitEvent() {
  ::WaitForSingleObject(event_, INFINITE);
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(socket_.get(), event_, &events) != 0) return false;
  return (events.lNetworkEvents & FD_CLOSE) == 0;
}

status eventSocket::readFull(std::span<std::byte> buf) {
  while (!buf.empty()) {
    const std::int64_t got = receiveSome(socket_.get(), buf);
    if (got == 0) return fail(endOfStreamError());
    if (got < 0) {
      const int err = lastError();
      if (!wouldBlock(err)) return fail(systemError("read: ", err));
      // Bytes that came with the peer's end are still read: only recv tells the end.
      awaitEvent();
      continue;
    }
    buf = buf.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

status eventSocket::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    const std::int64_t sent = sendSome(socket_.get(), data);
    if (sent < 0) {
      const int err = lastError();
      if (!wouldBlock(err)) return fail(systemError("write: ", err));
      if (!awaitEvent()) return fail(endOfStreamError());
      continue;
    }
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

bool eventSocket::silent() {
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(socket_.get(), event_, &events) != 0 ||
      (events.lNetworkEvents & FD_CLOSE) != 0) {
    return false;
  }
  // The event may also tell of bytes that a read has taken already.
  u_long unread = 0;
  return ::ioctlsocket(socket_.get(), FIONREAD, &unread) == 0 && unread == 0;
}

void eventSocket::shutdownSend() { netsys::shutdownSend(socket_.get()); }

}  // namespace tavik
