// An FTP client session: one control connection and the passive data connections of
// its transfers, all opened through a dial function that the caller supplies, so the
// caller can track every socket and stop any command by closing them.
//
// Threading: one thread drives a client at a time (commands never overlap). Another
// thread stops a command only by closing the connections it got from the dial
// function; every blocked read or write of the client then fails promptly with the
// connection's error. No ABOR is ever sent.
//
// Errors: a reply code the command does not expect gives ftpReplyError(code, text)
// (ftp_error.h) with the text of ftpReply::text() (prefixes of the first and last line
// removed, inner lines as sent). Network failures pass through as the connection
// reports them (end of stream, time-out, reset, closed connection). A malformed or
// oversized reply is a plain error. After a failure on the control connection itself
// (network, bad reply, time-out of a final reply) the session is broken: every later
// command fails with that first error and nothing more is sent.
//
// Replies nobody asked for: some servers answer again for a data connection after
// refusing its transfer command ("226" once they see it close), or speak at idle.
// Such a reply must never be taken for the answer to a later command, so before the
// first command after a refused transfer, and whenever the owner calls
// discardArrived(), whatever has arrived is read and dropped; and a "226" or "426",
// which closes a data connection, is never taken as the answer to a command other
// than a transfer's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ftp/ftp_error.h"
#include "ftp/ftp_parse.h"
#include "net/conn.h"
#include "net/tcp_conn.h"
#include "remote/backend.h"

namespace tavik {

class tlsConn;
class tlsSettings;
class tlsSessionSlot;

enum class ftpTLSMode {
  none,         // plain FTP
  explicitTLS,  // "AUTH TLS" on the control connection; data connections protected
  implicitTLS,  // the dial function already delivers TLS connections
};

struct ftpSettings {
  // Called for the control connection first, then once per data connection, with the
  // host and port to reach. In the TLS modes it must deliver TLS connections for data
  // connections (and, with implicitTLS, for the control connection too); such a
  // connection should close in order (close_notify, bounded) in close().
  dialFunc dial;
  // How long a transfer's final reply may take once its data has moved.
  steadyClock::duration finalReplyWait = std::chrono::seconds(30);
  // How long an upload's data connection may take no data before the store fails
  // with a time-out (a server that stopped reading).
  steadyClock::duration dataIdle = kTransferIdle;
  // How long the server may take over the greeting, the start of TLS and the login
  // together, counted from the moment the control connection is up: a read or write
  // of that exchange fails with a time-out past it. A server that accepts and never
  // greets, or never answers USER, would otherwise hold the caller for good.
  steadyClock::duration loginTimeout = kLoginTimeout;
  // How long a TLS handshake of the control connection may take (and no longer than
  // loginTimeout allows).
  steadyClock::duration handshakeTimeout = kConnectTimeout;
  // PASV only, never EPSV.
  bool disableEPSV = false;
  ftpTLSMode tls = ftpTLSMode::none;
  // Wraps the control connection after "AUTH TLS" (explicitTLS only).
  std::shared_ptr<tlsSettings> tlsConfig;
  // Receives that control connection's TLS sessions, which the dial function offers
  // on the data connections (explicitTLS only; may be null).
  std::shared_ptr<tlsSessionSlot> controlSession;
};

// The listing of a folder: what could be parsed, and the error that ended it, if any.
// Both may be present (entries of a listing whose data or final reply failed).
struct ftpListing {
  std::vector<ftpEntry> entries;
  std::optional<error> err;
};

// Entries beyond this many end a listing with an error (the entries before it stay).

// Takes the entries of a listing one by one as they are parsed; an error stops the
// listing.
using ftpEntrySink = std::function<status(ftpEntry&& e)>;

// How a listing handed to a sink ended.
struct ftpListingEnd {
  std::size_t entries = 0;   // handed to the sink
  std::optional<error> err;  // what ended it early or failed after it, if anything
  bool capped = false;       // stopped at kMaxListEntries: err says so, and no more
};
// Replies that nobody asked for, read and dropped in a row, beyond which the session
// is given up.
inline constexpr int kFtpMaxStrayReplies = 8;

class ftpClient;

// A running download (RETR). The data connection is the caller's to read; finish()
// ends the transfer. Must not outlive its ftpClient; the client may send no other
// command until finish() has run (the destructor runs it if nobody did).
class ftpRetrieval {
 public:
  ~ftpRetrieval();
  ftpRetrieval(const ftpRetrieval&) = delete;
  ftpRetrieval& operator=(const ftpRetrieval&) = delete;

  // The data connection: read it, set its deadlines. Valid until finish().
  conn& data() { return *data_; }

  // Closes the data connection, then reads the final reply (226 or 250) within the
  // client's finalReplyWait. Returns none, or the errors of both steps combined (the
  // close's first). Runs once; later calls return the first outcome.
  status finish();

 private:
  friend class ftpClient;
  ftpRetrieval(ftpClient& client, std::unique_ptr<conn> data);

  ftpClient& client_;
  std::unique_ptr<conn> data_;
  std::optional<status> outcome_;
};

// A running upload (STOR): the mirror of ftpRetrieval. The caller's thread writes the
// data connection through write(); finish() ends the transfer. Must not outlive its
// ftpClient; the client may send no other command until finish() has run (the
// destructor runs it if nobody did).
class ftpStorage {
 public:
  ~ftpStorage();
  ftpStorage(const ftpStorage&) = delete;
  ftpStorage& operator=(const ftpStorage&) = delete;

  // Appends `bytes` to the file. Each piece of the data must get through within the
  // client's dataIdle (a server that stops reading fails it with a time-out). A failed
  // write finishes the transfer and returns that outcome, so that the server's reply
  // (a full disk, say) tells why the data connection broke.
  status write(std::span<const std::byte> bytes);

  // When no byte was written to a TLS data connection (a tlsConn), runs its handshake
  // first, within dataIdle, so that an empty file travels over TLS too. Then closes
  // the data connection and reads the final reply (226 or 250) within
  // finalReplyWait. Returns none, or every error met combined into one (the first
  // kept as the innermost cause, the kind and payload of the last on top, so a reply
  // error stays visible). Runs once; later calls return the first outcome.
  status finish();

 private:
  friend class ftpClient;
  ftpStorage(ftpClient& client, std::unique_ptr<conn> data);

  ftpClient& client_;
  std::unique_ptr<conn> data_;
  bool written_ = false;
  std::optional<error> failed_;  // the write that broke the transfer
  std::optional<status> outcome_;
};

class ftpClient {
 public:
  // Dials host:port through settings.dial and reads the greeting, which must be 220
  // (else the reply error). With implicitTLS the control connection's handshake runs
  // first. With explicitTLS it then sends "AUTH TLS", expects 234 (else the reply
  // error), wraps the control connection in TLS and runs the handshake. A handshake
  // gets settings.handshakeTimeout; the greeting, the start of explicit TLS and
  // login() share settings.loginTimeout, which begins with the greeting's wait. Past
  // either, the call fails with a kTimeout error. Fails with the dial error or the
  // first failure after it.
  static result<std::unique_ptr<ftpClient>> connect(const std::string& host, std::uint16_t port,
                                                    ftpSettings settings);

  // Sends "QUIT" if the session is not broken, without waiting for the reply, and
  // closes the control connection (the same as quit()).
  ~ftpClient();
  ftpClient(const ftpClient&) = delete;
  ftpClient& operator=(const ftpClient&) = delete;

  // "USER": 230 ends the login; 331 asks for "PASS", which must give 230 (else the
  // reply error); any other reply to USER fails with a plain error whose text is the
  // reply's text. Then "FEAT" (211 lists the features; any other reply: none), "TYPE I"
  // (200), "OPTS UTF8 ON" when UTF8 is listed (200, 202, 501, 504 accepted; any other
  // reply: a plain error with the reply text), and in either TLS mode "PBSZ 0" and
  // "PROT P" (200 each). Bounded by what connect() left of settings.loginTimeout (a
  // kTimeout error past it); the control connection has no deadline once it returns.
  status login(const std::string& user, const std::string& password);

  // Features from FEAT, by upper-case name ("MLST", "UTF8", "PRET", ...).
  bool hasFeature(std::string_view name) const;
  // True when FEAT listed MLST: list() then uses MLSD.
  bool mlstCapable() const { return hasFeature("MLST"); }

  // "PWD" (257): the text between the first and the last double quote. Fails with
  // the reply error, or a plain error when the text has fewer than two quotes.
  result<std::string> pwd();

  // Lists a folder with "MLSD" (when mlstCapable) or "LIST", with `path` as argument
  // unless it is empty. Lines that do not parse are left out; a line over
  // kFtpMaxLineBytes is dropped; past kMaxListEntries entries the listing stops
  // with an error. The final reply (226 or 250) must come within finalReplyWait.
  ftpListing list(const std::string& path);
  // The same, handing each entry to `sink` as it arrives instead of keeping it. A
  // sink's error stops the listing and is in err (with whatever failed after it).
  ftpListingEnd list(const std::string& path, const ftpEntrySink& sink);

  // "MLST" (250): the entry of the reply's facts line (its name is what the server
  // wrote there, usually the full path). Fails with the reply error, or a plain error
  // when the reply has no facts line that parses.
  result<ftpEntry> mlst(const std::string& path);

  // "SIZE" (213): the size as a decimal number. Fails with the reply error, or a plain
  // error when the number does not parse.
  result<std::int64_t> size(const std::string& path);

  // Sends `command` (e.g. "CWD /a", "MKD /a", "DELE /f", "RMD /a", "NOOP") and
  // expects the reply code `expected`; any other code gives the reply error.
  status cmd(int expected, std::string_view command);

  // "RNFR" (350), then "RNTO" (250). A failed RNFR ends it without RNTO.
  status rename(const std::string& from, const std::string& to);

  // Opens a data connection, sends "REST <offset>" (350) when offset is not 0 and
  // "RETR <path>" expecting 125 or 150. Every transfer command (RETR, STOR, LIST,
  // MLSD) and its REST must be answered within dataIdle. On any failure the data connection is
  // closed and the error returned: the reply error for a refused REST or RETR.
  result<std::unique_ptr<ftpRetrieval>> retrieve(const std::string& path, std::int64_t offset);

  // Opens a data connection and sends "STOR <path>", expecting 125 or 150 (within
  // dataIdle, as for RETR): the server creates the file or replaces it. On any failure
  // the data connection is closed and the error returned: the reply error for a
  // refused STOR.
  result<std::unique_ptr<ftpStorage>> store(const std::string& path);

  // Reads and drops every reply that has arrived unasked, waiting only for the rest of
  // one whose first bytes are in (at most finalReplyWait). Fails, leaving the session
  // broken, when the connection has ended or failed, when such a reply is 421 (the
  // server is closing the connection) or after kFtpMaxStrayReplies of them.
  status discardArrived();

  // Sends "QUIT" without waiting for its reply (unless the session is broken), then
  // closes the control connection. Idempotent.
  void quit();

 private:
  explicit ftpClient(ftpSettings settings);
  friend class ftpRetrieval;
  friend class ftpStorage;

  status startTLS();
  // Runs the handshake of a TLS control connection within handshakeTimeout.
  status handshakeControl(tlsConn& tls);
  status loginSteps(const std::string& user, const std::string& password);
  status send(std::string_view command);
  result<ftpReply> readReply();
  // Sends a command and reads its answer. Unless `transfer`, the closing replies of a
  // data connection (226, 426) that come first are late ones and are dropped.
  result<ftpReply> exchange(std::string_view command, bool transfer = false);
  status expect(const ftpReply& reply, std::initializer_list<int> codes);
  status readFeatures();
  result<std::unique_ptr<conn>> openDataConn(std::string_view transferCommand);
  // Checks `command`, opens its data connection, sends "REST <restartAt>" (350) unless
  // restartAt is 0, then `command`, which must be answered 125 or 150. Returns the
  // data connection of the started transfer; on any failure it is closed.
  result<std::unique_ptr<conn>> startTransfer(const std::string& command, std::int64_t restartAt);
  result<std::uint16_t> passivePort();
  status readFinalReply();
  status writeData(conn& data, std::span<const std::byte> bytes);
  status checkUsable() const;

  ftpSettings settings_;
  std::unique_ptr<conn> control_;
  // The deadline of the control connection until login() ends.
  std::optional<steadyClock::time_point> loginDeadline_;
  std::unique_ptr<lineReader> reader_;
  std::set<std::string, std::less<>> features_;
  bool epsvFailed_ = false;
  // A transfer was refused after its data connection was opened: the server may
  // still answer for that connection.
  bool unsettled_ = false;
  bool quit_ = false;
  std::optional<error> broken_;
};

// One error for two that happened in turn: `second`'s kind and payload on top (a
// reply error stays a reply error), `first` as its cause, both texts joined by "; ".
error combineErrors(const error& first, const error& second);

}  // namespace tavik
