// The FTP backend: one FTP or FTPS session behind the backend contract.
//
// openFTP connects and logs in the first control connection in the TLS mode that the
// request asks for (explicit TLS first and plain only after a 5xx refusal of TLS, in
// mode "auto"), then hands it to the session's pool, which opens up to five more in
// the same mode as requests need them. The directory operations (ftp_backend_ops.cc)
// each run on one pooled connection, mkdir and remove through the shared tree walks
// (remote/tree_walk.h); a transfer (ftp_backend_transfer.cc) holds its connection
// from open to close.
//
// Thread-safety: every operation may be called from any thread at the same time, and
// close() while operations run (they then fail, or finish on the connection they hold).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/mutex.h"
#include "ftp/ftp_client.h"
#include "ftp/ftp_pool.h"
#include "net/proxy.h"
#include "remote/backend.h"
#include "secure/tls.h"
#include "secure/trust.h"

namespace tavik {

// Limits of the transfers (beside ftpSettings' and remote/backend.h's).
// The time an aborted upload gets to remove its partial file.
inline constexpr steadyClock::duration kFtpAbortRemoval = std::chrono::seconds(15);
// How long the abort waits for that removal before it returns (the removal goes on).
inline constexpr steadyClock::duration kFtpAbortRemovalWait = std::chrono::milliseconds(500);

// The links of one listing that are probed with CWD.
inline constexpr int kFtpLinkProbes = 300;
// The memory a listing may take while it is held for its link probes (the entries and
// their names); a larger one is sent on as it arrives, its links unprobed.
inline constexpr std::size_t kFtpListHoldBytes = 16 << 20;
// Folder paths a session remembers from its listings (then it starts afresh).
inline constexpr std::size_t kFtpKnownFolders = 10'000;

// The password of an anonymous login, in the customary e-mail form.
inline constexpr const char* kAnonymousPassword = "anonymous@example.com";

// What every control connection of one session is made with; shared, never changed.
struct ftpSite {
  connectConfig cfg;
  std::shared_ptr<trustHolder> trust;
  std::shared_ptr<tlsSettings> tlsCfg;
  // Carries every connection of the session when set (cfg.Proxy parsed).
  std::shared_ptr<const proxyConfig> proxy;
};

// Connects an FTP backend as described above; `ctx` is the open request's context,
// used only while connecting. Every phase is bounded (the connection by
// kConnectTimeout of net/net.h, the rest by kLoginTimeout), so an `open` always ends.
result<std::unique_ptr<backend>> openFTP(const contextPtr& ctx, const connectConfig& cfg);

// The server refused to start explicit TLS (a 5xx reply to the greeting or to
// "AUTH TLS"): an error with the reply's text, wrapping it, that refusesTLS() knows.
error tlsRefused(const error& reply);
// Whether `err` is, or wraps, a tlsRefused() error.
bool refusesTLS(const error& err);

// One logged-in control connection in `mode` ("plain", "explicit", "implicit"). Clears
// the site's trust holder first; when the attempt fails and the holder then holds a
// trust error, that trust error is returned instead of the attempt's own. When ctx
// ends first, every socket of the attempt is closed and ctx's error returned; the
// attempt's task is waited for, so nothing of it outlives the call. A server that
// goes silent fails the attempt with a time-out: the connect and each TLS handshake
// within kConnectTimeout, the greeting and the login within kLoginTimeout. The pool
// opens its further connections here, so they are bounded alike.
result<ftpConnPtr> dialOne(const contextPtr& ctx, const std::shared_ptr<const ftpSite>& site,
                           const std::string& mode);

// Logs `sc` in with the configured user and password ("anonymous" and
// kAnonymousPassword when the user is empty). Reply, network, end-of-stream and trust
// errors come back unchanged; any other failure (an unexpected reply to USER, a
// refused OPTS UTF8) becomes opError "auth" "The server did not accept the user name
// or password (<text>)."
status login(ftpClient& sc, const connectConfig& cfg);

// The modes that openFTP tries for a TLS setting, in order.
std::vector<std::string> ftpModes(const std::string& tls);

// The folders a session has seen listed or entered, so that stat can doubt a SIZE
// answer for one of them: some servers answer SIZE for a folder ("213 4096") as if it
// were a file. Once a server has done so, every SIZE answer is checked. Thread-safe.
class knownFolders {
 public:
  // `path` is a folder (trailing slashes do not matter).
  void add(const std::string& path);
  // Whether a successful SIZE of `path` must be checked with CWD.
  bool doubtSize(const std::string& path) const;
  // The server answered SIZE for a folder.
  void sizeAnsweredForFolder();

 private:
  mutable mutex mu_;
  std::unordered_set<std::string> paths_ GUARDED_BY(mu_);
  bool sizeOfFolders_ GUARDED_BY(mu_) = false;
};

class ftpBackend : public backend {
 public:
  // Made by openFTP once the first connection is logged in.
  ftpBackend(std::shared_ptr<const ftpSite> site, std::string mode, std::string homeDir,
             ftpConnPtr first);
  ~ftpBackend() override;

  void close() override;
  std::string home() override { return homeDir_; }
  // (false, "Not encrypted") in plain mode, else (true, "Encrypted (TLS)").
  std::pair<bool, std::string> secure() override { return {protect_, protNote_}; }

  status list(const contextPtr& ctx, const std::string& path, const batchFunc& batch) override;
  result<fileInfo> stat(const contextPtr& ctx, const std::string& path) override;
  status mkdir(const contextPtr& ctx, const std::string& path) override;
  status remove(const contextPtr& ctx, const std::string& path, bool dir) override;
  status rename(const contextPtr& ctx, const std::string& from, const std::string& to) override;
  result<readOpening> openRead(const contextPtr& ctx, const std::string& path,
                               std::int64_t offset) override;
  result<std::unique_ptr<writeStream>> openWrite(const contextPtr& ctx,
                                                 const std::string& path) override;

  // The session's pool (for tests).
  ftpPool& pool() { return *pool_; }

 private:
  const std::shared_ptr<const ftpSite> site_;
  const std::string mode_;
  const std::string homeDir_;
  const bool protect_;
  const std::string protNote_;
  // Shared with the transfer streams, which may outlive a request's use of the backend.
  const std::shared_ptr<ftpPool> pool_;
  knownFolders folders_;
};

// An entry of a listing as the extension receives it: name, folder flag, size and
// time as listed, the link flag; never a mode.
entry toEntry(const ftpEntry& e);

}  // namespace tavik
