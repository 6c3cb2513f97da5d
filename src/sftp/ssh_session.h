// One SSH connection with one channel: the handshake (host-key check before any
// authentication), user authentication, the subsystem request, and then the I/O
// thread that alone drives libssh, carrying the channel's bytes both ways and the
// keep-alive.
//
// libssh is not thread-safe per session, and its own blocking calls cannot be
// interrupted, so after start() only the I/O thread touches the session: other
// threads hand it bytes through send() and receive the channel's bytes through the
// room and received functions, which run on the I/O thread.
//
// Threading: handshake(), authenticate() and startSubsystem() run on the opening
// thread; send() and close() are safe from any thread once start() has run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_buffer.h"
#include "base/context.h"
#include "base/error.h"
#include "net/tcp_conn.h"
#include "secure/trust.h"

namespace tavik {

// A private key loaded for signing; owns the libssh key.
class sshKey {
 public:
  explicit sshKey(void* key) : key_(key) {}
  ~sshKey();
  sshKey(const sshKey&) = delete;
  sshKey& operator=(const sshKey&) = delete;
  void* get() const { return key_; }  // the ssh_key

 private:
  void* key_;
};

// One SSH authentication method, offered in the order of the list that holds it.
struct sshAuthMethod {
  // agent: every key of the user's SSH agent, in the agent's order.
  enum class authKind { agent, publicKey, password, keyboardInteractive };
  authKind kind = authKind::password;
  std::shared_ptr<const sshKey> key;  // publicKey
  std::string secret;                 // password; every keyboard-interactive answer
};

// How often the session sends an SSH keep-alive while it is open.
inline constexpr steadyClock::duration kSSHKeepAlive = std::chrono::seconds(30);

struct sshOptions {
  std::string host;     // as the user gave it; for the host-key check and libssh
  std::string address;  // "host:port" (IPv6 in brackets), for the host-key check
  std::string user;
  std::vector<sshAuthMethod> methods;
  hostKeyCheck checkHostKey;
  // The identification sent ("SSH-2.0-" and a software version without spaces or
  // minus signs); empty sends libssh's own.
  std::string clientVersion;
  steadyClock::duration keepAlive = kSSHKeepAlive;
};

// The ciphers offered, most preferred first: libssh's defaults, with AES-GCM ahead of
// chacha20-poly1305 when the processor has AES instructions.
const char* preferredSSHCiphers();

class sshSession {
 public:
  // Where the I/O thread puts the channel's next bytes (never empty), and the call
  // that tells how many of them arrived there. Both run on the I/O thread and must not
  // block. The bytes go from libssh straight into the room, so that a consumer that
  // collects packets receives each packet in its own buffer without another copy.
  using roomFunc = std::function<std::span<std::byte>()>;
  using receivedFunc = std::function<void(std::size_t)>;
  // Called once on the I/O thread when the session ends, with the reason.
  using closedFunc = std::function<void(const error&)>;

  // Runs version exchange, key exchange and the host-key check over `tcp`, which it
  // takes over. When `ctx` ends meanwhile (a deadline bounds it) the socket is shut
  // down and the handshake fails; the caller tells that case by ctx's error. Errors:
  // the host-key check's, or libssh's report. In this call and the two after it, a
  // failure met by a connection that ended (the peer closed it, the link failed) is a
  // lost connection (error::connectionLost()) whichever step was running.
  static result<std::unique_ptr<sshSession>> handshake(const contextPtr& ctx,
                                                       std::unique_ptr<tcpConn> tcp,
                                                       const sshOptions& opts);
  // Authenticates with `methods` in their order, after "none", skipping those the
  // server does not allow; keyboard-interactive answers every prompt with the
  // method's secret, for at most 16 rounds. When `ctx` ends meanwhile the socket is
  // shut down and authentication fails (the caller tells that case by ctx's error);
  // the session is then useless. Errors: an error whose text contains "unable
  // to authenticate" and "no supported methods remain" when every method was refused;
  // opError "auth" when the server asks for a new password (which libssh cannot
  // give); opError "generic" when a keyboard-interactive round asks more than 32
  // questions or one of more than 8 KiB; libssh's report when it gave the exchange up
  // (a message it rejects, a packet over its size limit) or the connection was lost.
  status authenticate(const contextPtr& ctx, const std::vector<sshAuthMethod>& methods);
  ~sshSession();
  sshSession(const sshSession&) = delete;
  sshSession& operator=(const sshSession&) = delete;

  // Opens a session channel and requests the subsystem (blocking). Fails with
  // libssh's text when the server refuses either, or as a lost connection. When `ctx` ends meanwhile the
  // socket is shut down and the request fails; the session is then useless.
  status startSubsystem(const contextPtr& ctx, const std::string& name);

  // Switches to non-blocking mode and starts the I/O thread. When that cannot be had,
  // onClosed runs at once with the failure, and later sends fail with it.
  void start(roomFunc room, receivedFunc onReceived, closedFunc onClosed);

  // Queues bytes for the channel. Fails with the session's end reason once it ended.
  status send(byteBuffer bytes);

  // Ends the session: the I/O thread stops, onClosed runs with closedConnectionError()
  // (unless it ran before), and the connection is closed. Idempotent; waits for the
  // I/O thread, which never waits for anyone else.
  void close();

 private:
  struct rep;
  explicit sshSession(std::unique_ptr<rep> impl);
  std::unique_ptr<rep> impl_;
};

}  // namespace tavik
