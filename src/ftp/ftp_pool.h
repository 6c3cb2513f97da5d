// The pool of logged-in control connections of one FTP session.
//
// An FTP control connection runs one command at a time while the extension sends
// several requests at once, so each session keeps up to `limit` connections (6, fewer
// once the server answered an extra one with 421). acquire() hands one connection to
// one caller, release() takes it back; with() does both around a function and aborts
// the connection when the caller's context ends. Idle connections are reused last in,
// first out, and one idle for more than 15 s is probed with NOOP first.
//
// Thread-safety: every member may be called from any thread at the same time. The
// mutex guards only the pool's bookkeeping; no network traffic happens under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_dialer.h"

namespace tavik {

// One logged-in control connection.
struct ftpConn {
  std::unique_ptr<ftpClient> client;  // the FTP client session
  std::shared_ptr<ftpDialer> dialer;  // made every socket of client
  steadyClock::time_point last;       // made, or last given back; the pool's mutex guards it
};
using ftpConnPtr = std::shared_ptr<ftpConn>;

// Whether an error leaves a control connection unusable: false for none and for an FTP
// reply other than 421 (a refused command), true for anything else (network, time-out,
// cancellation, malformed reply, our own errors).
bool isBroken(const status& st);
bool isBroken(const error& err);

// What the pool does to connections; the backend supplies the real ones, tests their own.
struct ftpPoolHooks {
  // Opens and logs in one more connection (dialOne in the session's mode).
  std::function<result<ftpConnPtr>(const contextPtr&)> open;
  // Checks that an idle connection still answers (NOOP, 200).
  std::function<status(ftpConn&)> probe;
  // Reads and drops what the server sent unasked while the connection was idle; runs
  // on every reuse, so must not wait when nothing came. A failure drops the
  // connection. May be empty.
  std::function<status(ftpConn&)> settle;
  // Ends the session politely (QUIT without waiting); the pool aborts the dialer after.
  std::function<void(ftpConn&)> quit;
};

struct ftpPoolOptions {
  std::int64_t limit = 6;
  // An idle connection older than this is probed before reuse.
  steadyClock::duration probeAfter = std::chrono::seconds(15);
  // A probe that takes longer gives up the connection (the server may hold it open
  // without answering); the caller then gets a fresh one.
  steadyClock::duration probeTimeout = std::chrono::seconds(10);
  // How long a dropped connection's QUIT may take before its sockets are closed.
  steadyClock::duration quitWait = std::chrono::seconds(2);
  // Turns of acquire() in which a 421 lowers the limit instead of failing.
  int turnsFor421 = 10;
};

class ftpPool {
 public:
  // `first` becomes the first idle connection.
  ftpPool(ftpPoolHooks hooks, ftpConnPtr first, ftpPoolOptions options = {});
  ~ftpPool();
  ftpPool(const ftpPool&) = delete;
  ftpPool& operator=(const ftpPool&) = delete;

  // A connection for the caller alone: the most recently returned idle one (rid of
  // anything the server sent while it idled, and probed when it idled long), or a new one while
  // fewer than `limit` are busy or opening, or the first to come back. Fails with opError "session"
  // / "The connection was closed." after close(), with the context's error when it ends while
  // waiting, or with the error of opening a connection (a 421 while others are busy lowers the
  // limit and waits instead, in the first turns).
  result<ftpConnPtr> acquire(const contextPtr& ctx) EXCLUDES(mu_);

  // Gives a connection back; quits it (on a thread of its own) instead when `broken`
  // or after close().
  void release(const ftpConnPtr& conn, bool broken) EXCLUDES(mu_);

  // Runs fn on a connection of the pool; when ctx ends while fn runs, the connection's
  // sockets are closed so fn's command fails at once, and the connection is dropped.
  // Returns fn's outcome, or ctx's error when ctx ended before fn came back.
  status with(const contextPtr& ctx, const std::function<status(ftpConn&)>& fn);

  // Closes the pool: quits every idle connection (on this thread, 2 s each at most),
  // and every busy one when it comes back; wakes and fails every waiting acquire().
  // Later calls do nothing harmful.
  void close() EXCLUDES(mu_);

  // The current limit (for tests and diagnostics).
  std::int64_t limit() const EXCLUDES(mu_);
  // The number of idle connections (for tests and diagnostics).
  std::size_t idleCount() const EXCLUDES(mu_);
  // The number of acquire() calls waiting for a connection to come back (for tests
  // and diagnostics).
  std::size_t waiting() const EXCLUDES(mu_);

 private:
  // Wakes every waiter.
  void notify() REQUIRES(mu_);
  // Runs `check` on an idle connection, bounded by ctx and probeTimeout: whether it
  // passed in time.
  bool checkIdle(const contextPtr& ctx, ftpConn& conn,
                 const std::function<status(ftpConn&)>& check);
  // Ends one connection: QUIT on a thread of its own, then the sockets are closed after
  // quitWait at most. Returns when the sockets are closed.
  void quit(const ftpConnPtr& conn);
  void quitInBackground(ftpConnPtr conn);

  const ftpPoolHooks hooks_;
  const ftpPoolOptions options_;
  mutable mutex mu_;
  std::vector<ftpConnPtr> idle_ GUARDED_BY(mu_);  // the back is the newest
  std::int64_t busy_ GUARDED_BY(mu_) = 0;
  std::int64_t opening_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  std::int64_t limit_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<event> wake_ GUARDED_BY(mu_);  // fired and replaced by notify()
};

}  // namespace tavik
