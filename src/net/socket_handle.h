// The owner of one socket, without the system's socket headers: net/ hands sockets out
// in it, and code above net/ holds them in it. socket_sys.h checks that the types
// below are the system's own.
//
// Threading: a socketHandle has one owner.
#pragma once

#include <cstdint>
#include <utility>

namespace tavik::netsys {

#ifdef _WIN32
using nativeSocket = std::uintptr_t;                         // SOCKET
inline constexpr nativeSocket kNoSocket = ~nativeSocket{0};  // INVALID_SOCKET
#else
using nativeSocket = int;  // a socket, or the eventfd of a waker
inline constexpr nativeSocket kNoSocket = -1;
#endif

// Closes a socket or waker. Used by socketHandle only.
void closeSocket(nativeSocket s);

// Owns one socket or waker.
class socketHandle {
 public:
  socketHandle() = default;
  explicit socketHandle(nativeSocket s) : s_(s) {}
  socketHandle(socketHandle&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}
  socketHandle& operator=(socketHandle&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, kNoSocket);
    }
    return *this;
  }
  ~socketHandle() { reset(); }
  nativeSocket get() const { return s_; }
  bool valid() const { return s_ != kNoSocket; }
  nativeSocket release() { return std::exchange(s_, kNoSocket); }
  void reset() {
    if (s_ != kNoSocket) closeSocket(s_);
    s_ = kNoSocket;
  }

 private:
  nativeSocket s_ = kNoSocket;
};

}  // namespace tavik::netsys
