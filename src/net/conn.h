// A byte-stream connection with deadlines: the TCP socket, and the TLS connection
// layered on one. The FTP client works on this interface and dials through a
// function its caller supplies, so it never knows which of the two it holds.
//
// Threading: at most one reader and one writer at a time; shutdown() and close()
// may come from any thread and make a blocked read or write return at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavik {

class conn {
 public:
  virtual ~conn() = default;

  // Reads up to buf.size() bytes: a count > 0, endOfStreamError() at the end of the
  // stream, a kTimeout error when the read deadline passed, or the failure.
  virtual result<std::size_t> read(std::span<std::byte> buf) = 0;
  // Reads what has already arrived, without waiting and regardless of the deadline:
  // a count > 0, 0 when nothing is there yet, endOfStreamError() at the end of the
  // stream, or the failure. Tells a caller whether a peer spoke unasked.
  virtual result<std::size_t> readArrived(std::span<std::byte> buf) = 0;
  // Writes all bytes or fails (kTimeout when the write deadline passed).
  virtual status write(std::span<const std::byte> data) = 0;

  // Deadlines for later and running reads and writes; none means no deadline.
  virtual void setReadDeadline(std::optional<steadyClock::time_point> at) = 0;
  virtual void setWriteDeadline(std::optional<steadyClock::time_point> at) = 0;
  void setDeadline(std::optional<steadyClock::time_point> at) {
    setReadDeadline(at);
    setWriteDeadline(at);
  }

  // Ends the sending direction (TCP: shutdown of writes; TLS: close_notify).
  virtual status closeWrite() = 0;
  // Closes the connection. Reads and writes that run or come later fail with
  // closedConnectionError(). Safe from any thread, any number of times; later calls
  // return closedConnectionError().
  virtual status close() = 0;

  // The peer's IP address as text (no brackets, no port) of the underlying TCP
  // connection, and its port.
  virtual std::string remoteIP() const = 0;
  virtual std::uint16_t remotePort() const = 0;
};

// Opens one connection: the FTP client calls it for the control connection and for
// every data connection, with the host and port to reach.
using dialFunc =
    std::function<result<std::unique_ptr<conn>>(const std::string& host, std::uint16_t port)>;

}  // namespace tavik
