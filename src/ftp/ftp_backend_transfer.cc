// Downloads and uploads of the FTP backend. A transfer holds one control connection
// of the pool from its open to its close; its data connection comes from that
// connection's dialer, so aborting the dialer stops both at once.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/mutex.h"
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
    resp_->data().setDeadline(steadyClock::now() + kTransferIdle);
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

// An upload in progress. The upload's own thread writes the data connection: the
// first commit sends STOR (so the server creates or empties the file then), each
// commit writes what was put into the lent buffer, close() finishes the transfer.
// abort() may come from any thread at any time and makes a commit or close under way
// return at once, by closing the sockets.
class ftpWriter : public writeStream {
 public:
  ftpWriter(std::shared_ptr<ftpPool> pool, ftpConnPtr conn, std::string path)
      : pool_(std::move(pool)), c_(std::move(conn)), path_(std::move(path)), buf_(kRoomBytes) {}
  ~ftpWriter() override { abort(); }

  std::span<std::byte> room() override { return buf_; }

  status commit(std::size_t n) override {
    status written = writeOut(std::span(buf_).first(n));
    // A store that failed gives its connection back now, healthy unless the failure
    // says otherwise (a refused STOR leaves it usable), before an abort would drop it.
    if (!written) closingSteps(std::nullopt);
    return written;
  }

  status close() override {
    closingSteps(std::nullopt);
    return stored_;
  }

  void abort() override {
    {
      mutexLock lock(stateMu_);
      // After a successful close the file is complete and the connection may already
      // serve another request: leave both alone.
      if (closed_ && stored_) return;
      aborting_ = true;
      // After a failed close the connection has gone back to the pool (or was
      // dropped) and may serve another request by now; only a store still under way
      // is stopped. Under the lock, so that a close cannot release it in between.
      if (!closed_) c_->dialer->abort();
    }
    closingSteps(cancelledError());
    // A close that won the race stored the whole file; that file stays.
    if (stored_) return;
    if (refusedBeforeData()) return;
    std::call_once(abortOnce_, [this] { removePartialFile(); });
  }

 private:
  // What one commit writes at most: decoding a chunk into it and sending it off
  // happen while it is still in the processor's cache.
  static constexpr std::size_t kRoomBytes = 256 * 1024;

  status writeOut(std::span<const std::byte> bytes) {
    mutexLock lock(ioMu_);
    if (finished_) return fail(closedConnectionError());
    if (!storage_) {
      if (status started = startStore(); !started) return started;
    }
    return storage_->write(bytes);
  }

  // Sends STOR, once: a refusal stays the outcome of the upload.
  status startStore() REQUIRES(ioMu_) {
    if (refusal_) return fail(*refusal_);
    result<std::unique_ptr<ftpStorage>> started = c_->client->store(path_);
    if (!started) {
      refusal_ = started.error();
      return fail(started.error());
    }
    storage_ = std::move(*started);
    accepted_ = true;
    return {};
  }

  // Finishes the transfer (or starts and finishes it, for an empty file), fixes the
  // outcome and gives the connection back. Runs once; a close and an abort that meet
  // wait for each other here. `reason`: why the upload is abandoned, if it is.
  void closingSteps(std::optional<error> reason) {
    std::call_once(closeOnce_, [&] {
      {
        mutexLock lock(ioMu_);
        finished_ = true;
        if (!storage_ && !reason) (void)startStore();
        if (storage_) {
          stored_ = storage_->finish();
          storage_.reset();
        } else {
          stored_ = fail(refusal_ ? *refusal_ : reason.value_or(closedConnectionError()));
        }
      }
      bool broken;
      {
        mutexLock lock(stateMu_);
        closed_ = true;
        broken = aborting_ || isBroken(stored_);
      }
      pool_->release(c_, broken);
    });
  }

  // The server refused the STOR itself and never opened the file: what stands under
  // that name is not ours to remove (it may be the user's file, kept by the refusal).
  bool refusedBeforeData() const { return !accepted_ && !stored_ && ftpReplyOf(stored_.error()); }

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
  std::vector<std::byte> buf_;  // lent by room(); used by the upload's thread only
  mutex ioMu_;                  // held while the client is driven
  std::unique_ptr<ftpStorage> storage_ GUARDED_BY(ioMu_);  // once STOR was accepted
  std::optional<error> refusal_ GUARDED_BY(ioMu_);         // the STOR's, if refused
  bool finished_ GUARDED_BY(ioMu_) = false;  // the closing steps ran: drive no more
  std::once_flag closeOnce_;
  std::once_flag abortOnce_;
  // Set under ioMu_ before the closing steps end, read only after them.
  bool accepted_ = false;
  status stored_;  // fixed by the closing steps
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
  // The STOR goes out with the first bytes, on the upload's own thread: the request
  // answers "ready" before the server has, and a refusal reaches the next commit or
  // the close.
  return std::make_unique<ftpWriter>(pool_, std::move(*acquired), path);
}

}  // namespace tavik
