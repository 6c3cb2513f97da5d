// Downloads and uploads of the FTP backend. A transfer holds one control connection
// of the pool from its open to its close; its data connection comes from that
// connection's dialer, so aborting the dialer stops both at once.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/mutex.h"
#include "base/pipe.h"
#include "base/task.h"
#include "ftp/ftp_backend.h"

namespace tavik {
namespace {

// A download in progress. read() runs on the copying thread; close() may come at the
// same time from another thread (the request's end), and then makes that read return
// at once by closing the sockets.
class ftpReader : public readStream {
 public:
  // expected: the bytes the stream should deliver by what SIZE said, or -1.
  ftpReader(std::shared_ptr<ftpPool> pool, ftpConnPtr conn, std::unique_ptr<ftpRetrieval> resp,
            std::int64_t expected)
      : pool_(std::move(pool)), c_(std::move(conn)), resp_(std::move(resp)), expected_(expected) {}
  ~ftpReader() override { close(); }

  result<std::size_t> read(std::span<std::byte> buf) override {
    mutexLock lock(readMu_);
    if (closed_) return fail(closedConnectionError());
    // A server that stops sending must not hold the request forever.
    resp_->data().setDeadline(steadyClock::now() + kFtpDataIdle);
    result<std::size_t> n = resp_->data().read(buf);
    if (n) received_ += static_cast<std::int64_t>(*n);
    if (!n && n.error().holds(errorKind::kEndOfStream)) eof_ = true;
    return n;
  }

  status close() override {
    {
      // A second close while the first waits for the final reply (the request ended
      // just as the download finished) stops that wait instead of sitting it out. The
      // connection is still ours then: it goes back only after the phase is kClosed.
      mutexLock lock(stateMu_);
      if (phase_ == kClosing) c_->dialer->abort();
      if (phase_ == kOpen) phase_ = kClosing;
    }
    std::call_once(once_, [this] {
      if (eof_) {
        finishInOrder();
      } else {
        abandon();
      }
    });
    return final_;
  }

 private:
  // The whole file arrived: close the data connection in order and read the final
  // reply; the connection stays pooled only when all of that went well.
  void finishInOrder() {
    mutexLock lock(readMu_);
    closed_ = true;
    final_ = resp_->finish();
    resp_.reset();
    giveBack(!final_);
    // A server may close the data connection early and still report success; what
    // SIZE said at the start tells. A file that grew meanwhile is complete.
    if (final_ && received_ < expected_) {
      final_ = fail("the file ended after " + std::to_string(received_) + " of " +
                    std::to_string(expected_) + " bytes");
    }
  }

  // The download ends early: closing the sockets is how we stop it (no ABOR), and
  // the connection cannot be reused after that.
  void abandon() {
    c_->dialer->abort();
    mutexLock lock(readMu_);  // the read under way returns at once now
    closed_ = true;
    (void)resp_->finish();
    resp_.reset();
    giveBack(true);
  }

  void giveBack(bool broken) {
    {
      mutexLock lock(stateMu_);
      phase_ = kClosed;
    }
    pool_->release(c_, broken);
  }

  const std::shared_ptr<ftpPool> pool_;
  const ftpConnPtr c_;
  mutex readMu_;
  std::unique_ptr<ftpRetrieval> resp_ GUARDED_BY(readMu_);  // reset before the release
  const std::int64_t expected_;
  std::int64_t received_ GUARDED_BY(readMu_) = 0;
  bool closed_ GUARDED_BY(readMu_) = false;
  std::atomic<bool> eof_{false};
  mutex stateMu_;
  enum { kOpen, kClosing, kClosed } phase_ GUARDED_BY(stateMu_) = kOpen;
  std::once_flag once_;
  status final_;
};

// How a store ended, and whether the server had accepted it (asked for data) first.
struct storeOutcome {
  status stored;
  bool accepted = false;
};

// An upload in progress. write() and close() run on the upload's thread; abort() may
// come from any thread at any time and makes them return at once.
class ftpWriter : public writeStream {
 public:
  ftpWriter(std::shared_ptr<ftpPool> pool, ftpConnPtr conn, std::string path,
            std::shared_ptr<syncPipe> pipe, task<storeOutcome> storing)
      : pool_(std::move(pool)),
        c_(std::move(conn)),
        path_(std::move(path)),
        pw_(std::move(pipe)),
        storing_(std::move(storing)) {}
  ~ftpWriter() override { abort(); }

  status write(std::span<const std::byte> data) override { return pw_->write(data); }

  status close() override {
    closingSteps(std::nullopt);
    return storing_.value().stored;
  }

  void abort() override {
    {
      mutexLock lock(stateMu_);
      // After a successful close the file is complete and the connection may already
      // serve another request: leave both alone.
      if (closed_ && storing_.value().stored) return;
      aborting_ = true;
      // After a failed close the connection has gone back to the pool (or was
      // dropped) and may serve another request by now; only a store still under way
      // is stopped. Under the lock, so that a close cannot release it in between.
      if (!closed_) c_->dialer->abort();
    }
    closingSteps(cancelledError());
    // A close that won the race stored the whole file; that file stays.
    if (storing_.value().stored) return;
    if (refusedBeforeData()) return;
    std::call_once(abortOnce_, [this] { removePartialFile(); });
  }

 private:
  // Ends the data, waits for the store's outcome and gives the connection back. Runs
  // once; a close and an abort that meet wait for each other here, and the outcome is
  // fixed after it.
  void closingSteps(std::optional<error> reason) {
    std::call_once(closeOnce_, [&] {
      pw_->closeWrite(std::move(reason));
      storing_.wait();
      const status& outcome = storing_.value().stored;
      bool broken;
      {
        mutexLock lock(stateMu_);
        closed_ = true;
        broken = aborting_ || isBroken(outcome);
      }
      pool_->release(c_, broken);
    });
  }

  // The server refused the STOR itself and never opened the file: what stands under
  // that name is not ours to remove (it may be the user's file, kept by the refusal).
  bool refusedBeforeData() const {
    const storeOutcome& outcome = storing_.value();
    return !outcome.accepted && ftpReplyOf(outcome.stored.error());
  }

  // The removal needs a connection of the pool, which a silent server may hold for
  // all of kFtpAbortRemoval, and the request's answer must not wait that long after a
  // cancel. It runs on a task of its own; the abort waits for it only briefly, so
  // that a server that answers has removed the file before the answer goes out.
  void removePartialFile() {
    auto remove = [pool = pool_, path = path_](steadyClock::duration limit) {
      contextPtr ctx = context::withTimeout(context::background(), limit);
      (void)pool->with(ctx, [&](ftpConn& c) { return c.client->cmd(250, "DELE " + path); });
    };
    auto removing = startTask([remove] { remove(kFtpAbortRemoval); });
    if (removing) {
      removing->waitFor(kFtpAbortRemovalWait);
    } else {
      // No thread for it: tried here, for as long as the answer may wait.
      remove(kFtpAbortRemovalWait);
    }
  }

  const std::shared_ptr<ftpPool> pool_;
  const ftpConnPtr c_;
  const std::string path_;
  const std::shared_ptr<syncPipe> pw_;
  task<storeOutcome> storing_;
  std::once_flag closeOnce_;
  std::once_flag abortOnce_;
  mutex stateMu_;
  bool closed_ GUARDED_BY(stateMu_) = false;
  bool aborting_ GUARDED_BY(stateMu_) = false;
};

// 5xx replies to REST or RETR at an offset other than 550 ("no such file") mean the
// server cannot start there; the stream then starts at byte 0.
bool restartFromZero(const error& err) {
  const ftpReplyData* reply = ftpReplyOf(err);
  return reply && reply->code >= 500 && reply->code != 550;
}

}  // namespace

result<readOpening> ftpBackend::openRead(const contextPtr& ctx, const std::string& path,
                                         std::int64_t offset) {
  result<ftpConnPtr> acquired = pool_->acquire(ctx);
  if (!acquired) return fail(acquired.error());
  ftpConnPtr c = std::move(*acquired);
  // The commands that open a download would otherwise wait on a silent server with
  // nothing to stop them: the stream that could be closed does not exist yet.
  auto stopper = ctx->afterFunc([d = c->dialer] { d->abort(); });

  result<std::int64_t> size = c->client->size(path);
  result<std::unique_ptr<ftpRetrieval>> resp = c->client->retrieve(path, offset);
  bool resumed = offset > 0;
  if (!resp && offset > 0 && restartFromZero(resp.error())) {
    resp = c->client->retrieve(path, 0);
    resumed = false;
  }

  if (!stopper.stop()) {
    if (resp) (*resp).reset();
    pool_->release(c, true);
    return fail(ctx->err().value_or(cancelledError()));
  }
  if (!resp) {
    pool_->release(c, isBroken(resp.error()));
    return fail(resp.error());
  }
  readOpening opening;
  opening.size = size ? *size : -1;
  opening.resumed = resumed;
  const std::int64_t expected =
      opening.size < 0 ? -1 : std::max<std::int64_t>(opening.size - (resumed ? offset : 0), 0);
  opening.stream = std::make_unique<ftpReader>(pool_, std::move(c), std::move(*resp), expected);
  return opening;
}

result<std::unique_ptr<writeStream>> ftpBackend::openWrite(const contextPtr& ctx,
                                                           const std::string& path) {
  result<ftpConnPtr> acquired = pool_->acquire(ctx);
  if (!acquired) return fail(acquired.error());
  ftpConnPtr c = std::move(*acquired);
  auto pipe = std::make_shared<syncPipe>();
  auto storing = startTask([c, path, pipe] {
    storeOutcome outcome;
    // The store asks for data only once the server has accepted the STOR.
    outcome.stored = c->client->store(path, [&](std::span<std::byte> buf) {
      outcome.accepted = true;
      return pipe->read(buf);
    });
    // A write waiting in the pipe, or the next one, learns why the store ended.
    pipe->closeRead(outcome.stored ? std::nullopt : std::optional<error>(outcome.stored.error()));
    return outcome;
  });
  if (!storing) {
    pool_->release(c, false);
    return fail(storing.error());
  }
  return std::make_unique<ftpWriter>(pool_, std::move(c), path, std::move(pipe),
                                     std::move(*storing));
}

}  // namespace tavik
