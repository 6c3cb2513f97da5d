// Windows only: a socket whose readiness sets an event object, for a relay that waits
// on the socket and on other Windows objects (a named pipe's I/O) at once, and the
// loopback socket pair such a relay stands on: one end for a library that speaks only
// to sockets, the other for the relay.
//
// Threading: an eventSocket has one owner, the thread that reads and writes it.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "base/error.h"
#include "net/socket_handle.h"

namespace tavik {

// A connected pair of loopback TCP sockets in blocking mode, not inherited by child
// processes. The short-lived listener between them takes only the connection that
// comes from the first socket, so another local program that connects first gets
// nothing. Errors name the failed step ("listen: ...", "accept: ...").
result<std::pair<netsys::socketHandle, netsys::socketHandle>> loopbackPair();

class eventSocket {
 public:
  // Makes `socket` set an event of its own when data arrives, when sending has room
  // again and when the peer ends; the socket is non-blocking from then on.
  static result<eventSocket> make(netsys::socketHandle socket);
  eventSocket(eventSocket&& other) noexcept;
  eventSocket& operator=(eventSocket&&) = delete;
  ~eventSocket();

  // Reads exactly buf.size() bytes, waiting for them: endOfStreamError() when the
  // peer's stream ends first, else the system's error ("read: ...").
  status readFull(std::span<std::byte> buf);

  // Writes all of `data`, waiting for room: the system's error ("write: ..."), or
  // endOfStreamError() when the peer has ended.
  status writeAll(std::span<const std::byte> data);

  // The event (a HANDLE) to wait on beside other objects; once it is set, silent()
  // tells what it meant.
  void* event() const { return event_; }

  // Takes the event's news: true while the peer is still there and has sent nothing
  // yet unread, false once it has ended or spoken.
  bool silent();

  // Shuts sending down, so that the peer reads the end of the stream.
  void shutdownSend();

 private:
  eventSocket(netsys::socketHandle socket, void* event)
      : socket_(std::move(socket)), event_(event) {}
  // Waits for the event and takes its news; false once the peer has ended.
  bool awaitEvent();

  netsys::socketHandle socket_;
  void* event_;
};

}  // namespace tavik
