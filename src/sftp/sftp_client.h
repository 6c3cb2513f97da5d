// Our SFTP version 3 client over one SSH channel, multiplexed by request id.
//
// Any number of threads issue requests at once; each request's thread waits for the
// reply that carries its id, which the SSH I/O thread hands over. Reads and writes of
// an open file are pipelined, up to kInFlight requests at a time. When the connection
// ends, every waiting and every later request fails promptly with the reason
// (a closed-connection or end-of-stream error whose text says "connection lost").
//
// Every wait for the server also ends when the caller's context ends: the request
// then leaves the request table, so its thread is free at once and an answer that
// comes later is dropped like any answer to an unknown id.
//
// Threading: sftpClient is safe for concurrent use. An sftpFile serialises its own
// operations: one read, write or close works on it at a time, the others wait.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "remote/backend.h"
#include "sftp/sftp_listing_limit.h"
#include "sftp/sftp_packet.h"
#include "sftp/ssh_session.h"

namespace tavik {

class sftpFile;

class sftpClient : public std::enable_shared_from_this<sftpClient> {
 public:
  static constexpr std::size_t kInFlight = 32;
  // Read requests go out in batches of this many or more, each in one write of the
  // session (one SSH packet, one socket write), and fewer only as the last before the
  // file's known end: a read keeps between kInFlight - kReadBatch + 1 and kInFlight
  // requests ahead.
  static constexpr std::size_t kReadBatch = 8;
  // Read and write sizes when the server does not announce limits@openssh.com.
  static constexpr std::size_t kDefaultChunk = 32u << 10;

  // A request in flight: filled in on the I/O thread, waited for on the caller's.
  struct pending {
    std::uint32_t id = 0;  // 0 for the version request, which has no id
    // An OPEN or OPENDIR: should its HANDLE come after the request was given up, the
    // handle is closed at once instead of staying open on the server. Set before
    // the wait, on the waiting thread.
    bool closeLateHandle = false;
    std::mutex mu;  // the waker is the client's (wakeFor)
    std::optional<result<sftp::reply>> outcome;
  };

  // Starts the I/O thread of `ssh` (whose subsystem is running), sends INIT and reads
  // VERSION and the server's limits. Fails with the reason when the server does not
  // answer as an SFTP server, or with the context's error when `ctx` ends first.
  // `transferIdle` bounds each wait of a file's read or write (kTransferIdle).
  static result<std::shared_ptr<sftpClient>> start(
      const context& ctx, std::unique_ptr<sshSession> ssh,
      steadyClock::duration transferIdle = kTransferIdle);
  ~sftpClient();

  // Ends the session; requests that wait fail with closedConnectionError(). Idempotent.
  void close();

  // Each sends one request (or the few that the operation needs) and waits for the
  // answer; the errors are those of sftp::statusError or the lost connection.
  // When `ctx` ends first, each fails with the context's error.
  // realPath fails with a protocol error when the answer is not one path, or a path
  // that holds a NUL.
  result<std::string> realPath(const context& ctx, const std::string& path);
  result<sftp::fileAttrs> stat(const context& ctx, const std::string& path);
  result<sftp::fileAttrs> lstat(const context& ctx, const std::string& path);
  // OPENDIR, READDIR until the end, CLOSE, handing each name to `sink` as its reply
  // arrives, so that a listing of any length is never held whole; "." and ".." are
  // left out. Fails past the bounds of listingLimit and with the first error of
  // `sink`, which stops the listing; the names handed on until then stay handed on.
  using nameSink = std::function<status(sftp::nameEntry&&)>;
  status readDir(const context& ctx, const std::string& path, const nameSink& sink);
  status mkdir(const context& ctx, const std::string& path);
  status rmdir(const context& ctx, const std::string& path);
  status remove(const context& ctx, const std::string& path);
  status rename(const context& ctx, const std::string& from, const std::string& to);
  // posix-rename@openssh.com, sent whether or not the server lists it (some servers
  // handle it unlisted); fails with the server's answer.
  status posixRename(const context& ctx, const std::string& from, const std::string& to);
  // The file's reads and writes wait for the server only while `ctx` runs (see
  // sftpFile); `ctx` must outlive nothing, the file keeps it.
  result<std::unique_ptr<sftpFile>> open(const contextPtr& ctx, const std::string& path,
                                         std::uint32_t flags);

  std::size_t readChunk() const { return readChunk_; }
  std::size_t writeChunk() const { return writeChunk_; }

  // Low level: sends a packet built by `fill` (after type and id) and returns the
  // request to wait on. Never blocks on the network.
  template <class Fill>
  std::shared_ptr<pending> send(std::uint8_t type, Fill&& fill) {
    return sendBatch(type, 1, [&](sftp::packetWriter& w, std::size_t) { fill(w); }).front();
  }
  // Sends `count` packets of `type` in one write of the session, the i-th built by
  // fill(writer, i), and returns their requests in order. Never blocks on the network.
  template <class Fill>
  std::vector<std::shared_ptr<pending>> sendBatch(std::uint8_t type, std::size_t count,
                                                  Fill&& fill) {
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    sftp::packetBytes joined;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(nextId_.fetch_add(1, std::memory_order_relaxed));
      sftp::packetWriter w(type, ids.back());
      fill(w, i);
      sftp::packetBytes one = std::move(w).finish();
      if (joined.empty()) {
        joined = std::move(one);
      } else {
        joined.insert(joined.end(), one.begin(), one.end());
      }
    }
    return submitBatch(ids, std::move(joined));
  }
  // Waits for the answer until `ctx` ends or `deadline` passes; then the request
  // leaves the table and the wait fails with the context's error or a time-out.
  result<sftp::reply> wait(pending& p, const context& ctx,
                           steadyClock::time_point deadline = steadyClock::time_point::max());
  // Gives up on a request without waiting: its answer, if one comes, is dropped.
  void forget(pending& p);

 private:
  explicit sftpClient(std::unique_ptr<sshSession> ssh);
  std::shared_ptr<pending> submit(std::uint32_t id, sftp::packetBytes packet);
  // Registers the requests `ids`, then sends `packets` (theirs, back to back) at once.
  std::vector<std::shared_ptr<pending>> submitBatch(std::span<const std::uint32_t> ids,
                                                    sftp::packetBytes packets);
  // Gives `p` its outcome, unless it has one, and wakes its waiter.
  void fulfil(pending& p, result<sftp::reply> r);
  // The condition variable a wait for `p`'s answer uses: one of a few the client's
  // requests share by id, rather than one per request, since on Windows a condition
  // variable makes semaphores of the system when it is first waited on. A waiter
  // woken for another request of its stripe waits on.
  std::condition_variable_any& wakeFor(const pending& p) { return wakes_[p.id % wakes_.size()]; }
  void onReceived(std::size_t n);
  void onClosed(const error& why);
  void failAll(const error& why);
  status handshakeSftp(const context& ctx);
  // send() and wait(), but nothing goes out once `ctx` has ended: a cancelled
  // request must not go on changing things on the server.
  template <class Fill>
  result<sftp::reply> request(const context& ctx, std::uint8_t type, Fill&& fill) {
    if (auto e = ctx.err()) return fail(*e);
    auto p = send(type, std::forward<Fill>(fill));
    return wait(*p, ctx);
  }
  result<sftp::reply> call(const context& ctx, std::uint8_t type, const std::string& path);
  // OPEN or OPENDIR: a request whose late HANDLE is closed (pending::closeLateHandle).
  template <class Fill>
  result<sftp::reply> openHandle(const context& ctx, std::uint8_t type, Fill&& fill) {
    if (auto e = ctx.err()) return fail(*e);
    auto p = send(type, std::forward<Fill>(fill));
    p->closeLateHandle = true;
    return wait(*p, ctx);
  }
  // Closes a handle that came for a request given up; runs on the I/O thread.
  void closeLate(const sftp::reply& r);
  // Closes a handle; once `ctx` has ended the CLOSE is sent without waiting for it.
  status closeHandle(const context& ctx, const std::string& handle);

  std::unique_ptr<sshSession> ssh_;
  std::atomic<std::uint32_t> nextId_{1};
  std::size_t readChunk_ = kDefaultChunk;
  std::size_t writeChunk_ = kDefaultChunk;
  steadyClock::duration transferIdle_ = kTransferIdle;

  std::array<std::condition_variable_any, 16> wakes_;
  mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<pending>> table_ GUARDED_BY(mu_);
  std::shared_ptr<pending> version_ GUARDED_BY(mu_);
  std::optional<error> dead_ GUARDED_BY(mu_);
  // Ids of OPEN and OPENDIR requests given up before their answer came; bounded, so
  // that a server that never answers them cannot grow it without end.
  static constexpr std::size_t kMaxLateHandles = 1024;
  std::unordered_set<std::uint32_t> lateHandles_ GUARDED_BY(mu_);

  // Owned by the I/O thread.
  sftp::packetSplitter splitter_;

  friend class sftpFile;
};

// An open remote file with a position. read() keeps up to kInFlight read requests
// ahead of the position (sent kReadBatch or more at a time); write() returns once its requests
// are sent (up to kInFlight outstanding) and reports a failed earlier write on the next
// write() or close().
//
// Every wait for the server ends when the file's context ends (with its error) or
// when the server leaves one answer owed for the client's transfer idle limit (with
// a time-out). After either, the file has given up on the server: what close() still
// waits for (the outstanding writes' answers, CLOSE) is sent but not waited for when
// the server left a wait unanswered, and gets kCleanupGrace in all when the context
// ended while nothing waited on the server, so that a server that keeps up still
// confirms it and a silent one holds nobody.
class sftpFile {
 public:
  static constexpr steadyClock::duration kCleanupGrace = std::chrono::milliseconds(500);

  sftpFile(std::shared_ptr<sftpClient> client, std::string handle, contextPtr ctx);
  ~sftpFile();  // closes the handle if close() did not run
  sftpFile(const sftpFile&) = delete;
  sftpFile& operator=(const sftpFile&) = delete;

  result<sftp::fileAttrs> fstat();
  // Sets the position; no request goes to the server.
  void seek(std::uint64_t offset);
  // Up to buf.size() bytes from the position: a count > 0, or endOfStreamError().
  // Fails when the server answers a read with no data (that is not the end), and
  // when the file ends before the size fstat() reported ("sftp: the file ended after
  // N of M bytes", counted from the position of seek()); a file that grew is fine.
  result<std::size_t> read(std::span<std::byte> buf);
  // The data of the next write request, at the position: up to the client's write
  // size, filled in place by the caller. Valid until the next commit() or close().
  std::span<std::byte> room();
  // Sends that request with the first n bytes of room() and moves the position on;
  // returns once it is sent (up to kInFlight outstanding), and fails with the error of
  // an earlier write that the server refused.
  status commit(std::size_t n);
  // Waits for outstanding writes, then closes the handle. Runs once; later calls
  // return the first result.
  status close();
  // A context for a request that cleans up after this file (the removal of an
  // abandoned upload): bounded like the file's own closing step.
  contextPtr cleanupContext();

 private:
  struct readAhead {
    std::uint64_t offset;
    std::size_t length;
    std::shared_ptr<sftpClient::pending> req;
  };
  void fillReadAhead();
  void dropReadAhead();
  result<sftp::reply> await(sftpClient::pending& p);
  void giveUp(const error& why, steadyClock::time_point graceEnd);
  error endOfData() const;
  status collectWrite();
  status collectAnswered();
  status closeLocked();

  std::shared_ptr<sftpClient> client_;
  std::string handle_;
  const contextPtr ctx_;

  std::mutex mu_;                  // one operation at a time; held across its requests
  std::uint64_t position_ = 0;     // next byte the caller gets (read) or sends (write)
  std::uint64_t start_ = 0;        // where reading began (seek)
  std::uint64_t nextRequest_ = 0;  // offset of the next read request
  std::optional<std::uint64_t> sizeHint_;
  std::deque<readAhead> reads_;
  // The answered read whose data is being handed out, and what is left of that data
  // (a view into it): the bytes go from the reply straight into the caller's buffer.
  sftp::reply current_;
  std::span<const std::byte> leftover_;
  bool eof_ = false;
  std::deque<std::shared_ptr<sftpClient::pending>> writes_;
  // The write request that room() lent the data of, until commit() sends it.
  std::optional<sftp::packetWriter> nextWrite_;
  std::uint32_t nextWriteId_ = 0;
  std::span<std::byte> nextRoom_;
  std::optional<error> writeErr_;
  bool closed_ = false;
  status closeResult_;
  // Set once a wait gave up on the server; later waits end at graceEnd_.
  std::optional<error> gaveUp_;
  steadyClock::time_point graceEnd_;

  friend class sftpClient;
};

}  // namespace tavik
