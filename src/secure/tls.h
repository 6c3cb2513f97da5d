// TLS client connections over any Conn, with the settings one FTP session shares.
//
// One tlsSettings object serves every connection of a session: TLS 1.2 at least, the
// server name for SNI and for the name check, our certificate check in place of the
// library's own, and a client session cache (16 sessions, least recently used
// dropped) that a new control connection resumes from. A data connection resumes
// instead the session of its own control connection, kept in a tlsSessionSlot:
// servers that insist on reuse (proftpd by default) refuse a data connection that
// resumes the session of another control connection of the same client. Safe to
// share between threads; a tlsConn follows Conn's threading rules.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/conn.h"
#include "secure/trust.h"

namespace tavik {

class tlsSettings;

// The settings for `serverName` (a DNS name or an IP literal) that accept a
// certificate chain verifying against the system store, or a certificate whose
// fingerprint is in `trusted`; a refused certificate's trust error goes to `holder`.
std::shared_ptr<tlsSettings> tlsConfig(const std::string& serverName,
                                       const std::vector<std::string>& trusted,
                                       std::shared_ptr<trustHolder> holder);

// The most recent TLS session that the server gave one connection (a control
// connection), for the connections that must resume it (its data connections). Safe
// to share between threads.
class tlsSessionSlot {
 public:
  static std::shared_ptr<tlsSessionSlot> make();
  virtual ~tlsSessionSlot() = default;
  // Whether a resumable session is held (for tests and diagnostics).
  virtual bool holdsSession() const = 0;
};

// Which session a new connection offers, and where the sessions it gets go.
struct tlsSessionUse {
  // Offered at the handshake: this slot's session (none when it holds none); without
  // a slot, the newest session of the settings' shared cache.
  std::shared_ptr<tlsSessionSlot> resume;
  // Also receives every session the server gives this connection (the shared cache
  // always does).
  std::shared_ptr<tlsSessionSlot> keep;
};

// A TLS client connection. The handshake runs on first use (read or write) or when
// handshake() is called. A refused certificate fails the handshake with the trust
// error (before any application data moves); the server closing its side gives
// endOfStreamError(), with or without close_notify (servers commonly skip it after a
// data transfer; the FTP reply says whether all arrived), but a TCP end inside a TLS
// record gives unexpectedEndOfStreamError().
//
// Threading: reads and writes take turns on the one TLS state (OpenSSL allows no
// more), so a write waits while a read blocks. close() never waits for them: it
// closes the raw connection, which ends a blocked call. Only when no read or write
// runs does close() first exchange close_notify, each direction bounded by 3 seconds.
class tlsConn : public conn {
 public:
  // Wraps `raw`; takes ownership. No I/O happens here.
  static std::unique_ptr<tlsConn> client(std::unique_ptr<conn> raw,
                                         std::shared_ptr<tlsSettings> settings,
                                         tlsSessionUse sessions = {});

  // Runs the handshake now if it has not run; returns its outcome (also later).
  virtual status handshake() = 0;
  virtual bool handshakeComplete() const = 0;
  // True when the handshake resumed a session from the settings' cache.
  virtual bool resumed() const = 0;
  // The underlying connection (for deadlines on the raw socket).
  virtual conn& raw() = 0;
};

}  // namespace tavik
