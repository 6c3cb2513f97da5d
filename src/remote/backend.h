// The contract between the request server and a connected remote file store.
//
// The request server knows nothing of FTP or SFTP: everything it does on a server
// goes through `backend` and the two stream types a backend hands out. A backend is
// shared by every request of its session, so every operation may be called from
// several threads at once, and close() may be called while operations still run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik {

// One directory entry as the extension receives it. Written on the wire with its
// members in this order: "n", "d", "s", "t", then "m" unless empty and "l" unless false.
struct entry {
  std::string Name;           // "n": name within the folder; always isChildName
  bool Dir = false;           // "d": a folder (for a link: its target, where known)
  std::int64_t Size = 0;      // "s": bytes; -1 where a folder's size is meaningless
  std::int64_t Modified = 0;  // "t": ms since 1970-01-01 UTC; 0 when unknown
  std::string Mode;           // "m": "rwxr-xr-x" form, where known
  bool Link = false;          // "l": a symbolic link

  bool operator==(const entry&) const = default;
};

// The result of stat.
struct fileInfo {
  bool Exists = false;
  bool Dir = false;
  std::int64_t Size = 0;  // 0 when !Exists; -1 for a folder without a size
};

// A download in progress. read() is called by one thread; close() may be called by
// a second thread while read() runs (it must then end that read promptly, or let it
// finish first, as each backend documents), and may be called twice.
class readStream {
 public:
  virtual ~readStream() = default;
  // Fills up to buf.size() bytes. Returns the count (> 0), or endOfStreamError() at
  // the end of the data, or the failure.
  virtual result<std::size_t> read(std::span<std::byte> buf) = 0;
  // Ends the download; abandons it when the data has not all been read. Every call
  // returns the outcome of the first.
  virtual status close() = 0;
};

// An upload in progress: the mirror of a download's chunk writer. The stream lends
// space, the caller fills a prefix of it and commits that, so the bytes are written
// where they are first put, with no copy of their own. room(), commit() and close()
// come from the upload's thread; abort() may come from any thread at any moment, also
// while commit() or close() runs.
class writeStream {
 public:
  virtual ~writeStream() = default;
  // The space for the next bytes of the file, never empty. Valid until the next
  // commit(), close() or abort().
  virtual std::span<std::byte> room() = 0;
  // Appends the first n bytes of room() (n <= its size) to the remote file. When it
  // returns, the stream has taken them: they are on their way to the server, and a
  // failure that comes later is reported by a later commit() or by close().
  virtual status commit(std::size_t n) = 0;
  // Finishes the upload: success means the file was stored completely. Runs once;
  // later calls return the first result.
  virtual status close() = 0;
  // Abandons the upload and removes the partial file (once). Returns nothing.
  virtual void abort() = 0;

  // Appends `data` through room() and commit(): for callers whose bytes are already
  // somewhere else.
  status write(std::span<const std::byte> data);
};

inline status writeStream::write(std::span<const std::byte> data) {
  while (!data.empty()) {
    const std::span<std::byte> space = room();
    const std::size_t n = std::min(space.size(), data.size());
    std::copy_n(data.begin(), n, space.begin());
    if (status st = commit(n); !st) return st;
    data = data.subspan(n);
  }
  return {};
}

// What openRead gives: the stream, the file's size (-1 when unknown) and whether the
// stream begins at the requested offset (false: it begins at byte 0).
struct readOpening {
  std::unique_ptr<readStream> stream;
  std::int64_t size = -1;
  bool resumed = false;
};

// The most entries a listing hands over in one batch.
inline constexpr std::size_t kListBatchEntries = 500;

// Receives one batch (1 to kListBatchEntries entries) of a listing; an error stops
// the listing.
using batchFunc = std::function<status(std::vector<entry>&& batch)>;

class backend {
 public:
  virtual ~backend() = default;

  // Ends the connection(s); does not wait for running operations. Operations begun
  // afterwards fail. A second call does nothing.
  virtual void close() = 0;
  // The folder the server put the user in at login; "/" when it told none.
  virtual std::string home() = 0;
  // Whether the connection is encrypted, and a short note that says how.
  virtual std::pair<bool, std::string> secure() = 0;

  // Hands the folder's entries, in the server's order, to `batch` in batches of at
  // most kListBatchEntries (listBatcher), on the calling thread; an empty folder
  // makes no call. Names that are not plain names of the folder's entries
  // (isChildName) are left out.
  virtual status list(const contextPtr& ctx, const std::string& path, const batchFunc& batch) = 0;
  // A missing path is not an error: it gives Exists false.
  virtual result<fileInfo> stat(const contextPtr& ctx, const std::string& path) = 0;
  // Creates the folder and any missing parents; an existing folder is success.
  virtual status mkdir(const contextPtr& ctx, const std::string& path) = 0;
  // dir false: deletes one file. dir true: deletes the folder with everything in it
  // (trailing "/" ignored; more than 64 levels: "the folder is nested too deeply"),
  // acting only inside it as removeTree does.
  virtual status remove(const contextPtr& ctx, const std::string& path, bool dir) = 0;
  virtual status rename(const contextPtr& ctx, const std::string& from, const std::string& to) = 0;
  // Opens the file for reading from `offset` (resumed false when offset is 0).
  virtual result<readOpening> openRead(const contextPtr& ctx, const std::string& path,
                                       std::int64_t offset) = 0;
  // Creates or empties the file and returns a stream for its content.
  virtual result<std::unique_ptr<writeStream>> openWrite(const contextPtr& ctx,
                                                         const std::string& path) = 0;
};

// The parameters of an `open` request after the defaults are applied.
struct connectConfig {
  std::string Kind;  // "ftp", "ftps" or "sftp"
  std::string Host;  // never empty here
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string KeyPath;
  std::string TLS;  // "auto", "explicit", "implicit", "none", or as sent
  bool NoEPSV = false;
  std::vector<std::string> Trusted;
  // "socks5://..." or "http://..." (net/proxy.h), parsed by the backend; empty for a
  // direct connection.
  std::string Proxy;
  bool Agent = false;  // SFTP: try the keys of the user's SSH agent first
};

// How long a server may take, once the connection is up, over what comes before a
// session is usable: the greeting, the login or authentication, and the start of the
// session (the FTP home folder; the SFTP version, limits and home folder). Both
// backends fail an `open` with a time-out past it, without waiting for a cancel: an
// extension that forgets to cancel would otherwise hold a session and a thread for as
// long as the server stays silent. Real servers answer within seconds, slow
// authentication back ends (PAM, LDAP) included.
inline constexpr steadyClock::duration kLoginTimeout = std::chrono::seconds(30);

// How long a transfer may go without progress in either backend: a download that
// receives nothing, or an upload whose server takes nothing or leaves an answer owed,
// for this long fails with a time-out.
inline constexpr steadyClock::duration kTransferIdle = std::chrono::seconds(90);

// The most entries one listing may hold in either backend; past it the listing fails
// instead of filling the memory.
inline constexpr std::size_t kMaxListEntries = 2'000'000;

}  // namespace tavik
