// TLS client connections on OpenSSL, layered on a Conn through a BIO of our own, so
// that the raw connection's deadlines and its close() from another thread govern
// every byte OpenSSL moves.
#include "secure/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/mutex.h"

#ifdef _WIN32
#include "secure/system_store.h"
#endif

namespace tavik {

namespace {

constexpr std::size_t kSessionCacheSize = 16;
constexpr auto kCloseNotifyWait = std::chrono::seconds(3);

// The text of the first error OpenSSL queued on this thread, emptying the queue.
std::string takeSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "internal error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The verifier's verdict as an error whose certificateFault says what it objected to.
error verifyError(long code, const std::string& serverName) {
  const std::string text = X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return certificateError(certificateFault::nameMismatch,
                              "x509: certificate is not valid for " + serverName);
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return certificateError(certificateFault::expired, "x509: " + text);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return certificateError(certificateFault::unknownAuthority, "x509: " + text);
    default:
      return error("x509: " + text);
  }
}

std::vector<std::byte> derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(der),
                             reinterpret_cast<std::byte*>(der) + len);
  OPENSSL_free(der);
  return out;
}

// One SSL_SESSION reference, replaced as newer ones come.
class sessionSlot final : public tlsSessionSlot {
 public:
  ~sessionSlot() override {
    if (session_ != nullptr) SSL_SESSION_free(session_);
  }
  bool holdsSession() const override {
    mutexLock lock(mu_);
    return session_ != nullptr;
  }
  // Takes over the caller's reference.
  void put(SSL_SESSION* session) {
    SSL_SESSION* old = nullptr;
    {
      mutexLock lock(mu_);
      old = std::exchange(session_, session);
    }
    if (old != nullptr) SSL_SESSION_free(old);
  }
  // A copy for one connection to offer (see latestSession), or null.
  SSL_SESSION* copy() const {
    mutexLock lock(mu_);
    return session_ != nullptr ? SSL_SESSION_dup(session_) : nullptr;
  }

 private:
  mutable mutex mu_;
  SSL_SESSION* session_ GUARDED_BY(mu_) = nullptr;
};

// The sessions a connection gets also go to the slot it keeps them in, if any.
void keepSession(SSL* ssl, SSL_SESSION* session);

}  // namespace

std::shared_ptr<tlsSessionSlot> tlsSessionSlot::make() { return std::make_shared<sessionSlot>(); }

class tlsSettings {
 public:
  tlsSettings(const std::string& serverName, const std::vector<std::string>& trusted,
              std::shared_ptr<trustHolder> holder);
  ~tlsSettings();
  tlsSettings(const tlsSettings&) = delete;
  tlsSettings& operator=(const tlsSettings&) = delete;

  // Made by the first connection that speaks TLS, so that a session that never does
  // (plain FTP) costs nothing here; null when OpenSSL could not make it.
  SSL_CTX* ctx();
  const std::string& serverName() const { return serverName_; }
  bool serverNameIsIP() const { return isIP_; }

  // The whole decision on one server's certificate chain; a refusal is recorded
  // in the holder (trust errors only).
  status verify(X509_STORE_CTX* store) const;
  // What the system's trust store and the name check object to in the chain.
  std::optional<error> checkChain(X509_STORE_CTX* store, X509* cert) const;

  // A copy of the most recent session for one connection to offer, owned by the
  // caller; null when there is none.
  SSL_SESSION* latestSession();

 private:
  static int newSession(SSL* ssl, SSL_SESSION* session);
  void remember(SSL_SESSION* session);
  void makeContext();

  std::once_flag made_;
  SSL_CTX* ctx_ = nullptr;  // written once, under made_
  std::string serverName_;
  bool isIP_ = false;
  std::set<std::string> accepted_;
  std::shared_ptr<trustHolder> holder_;
  mutex mu_;
  std::deque<SSL_SESSION*> sessions_ GUARDED_BY(mu_);  // most recent first
};

namespace {

class tlsClient;

int verifyCallback(X509_STORE_CTX* store, void* arg);

}  // namespace

#ifndef _WIN32
namespace {

// The system's trust store, read when the first connection needs it and then shared
// by all: reading the bundle costs a tenth of a second and most of a mebibyte, which
// every session would pay again otherwise. Honours SSL_CERT_FILE and SSL_CERT_DIR
// (which is how the tests bring a store): one store for each place they name. Null
// when OpenSSL could not make one; a chain then verifies against nothing.
class systemRoots {
 public:
  static X509_STORE* get() {
    // Leaked on purpose: connections may still verify while the process exits.
    static systemRoots* const roots = new systemRoots;
    return roots->forEnvironment();
  }

 private:
  X509_STORE* forEnvironment() {
    std::string where;
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
      const char* value = std::getenv(name);
      where.append(value != nullptr ? value : "").push_back('\0');
    }
    mutexLock lock(mu_);
    X509_STORE*& store = stores_[where];
    if (store == nullptr) {
      store = X509_STORE_new();
      if (store != nullptr) X509_STORE_set_default_paths(store);
      ERR_clear_error();  // a missing bundle or folder is nobody's connection's fault
    }
    return store;
  }

  mutex mu_;
  std::map<std::string, X509_STORE*> stores_ GUARDED_BY(mu_);
};

}  // namespace
#endif

tlsSettings::tlsSettings(const std::string& serverName, const std::vector<std::string>& trusted,
                         std::shared_ptr<trustHolder> holder)
    : serverName_(serverName),
      isIP_(isIPLiteral(serverName)),
      accepted_(trustedSet(trusted)),
      holder_(std::move(holder)) {}

SSL_CTX* tlsSettings::ctx() {
  std::call_once(made_, [this] { makeContext(); });
  return ctx_;
}

void tlsSettings::makeContext() {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
#ifndef _WIN32
  // Windows has a store of its own (checkChain), and what OpenSSL would read there
  // lies in a folder that any local user can create.
  if (X509_STORE* roots = systemRoots::get()) SSL_CTX_set1_cert_store(ctx_, roots);
#endif
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx_, verifyCallback, this);
  // Sessions live in our cache only: the library's own would key them by nothing
  // useful on the client side.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, &tlsSettings::newSession);
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_set_read_ahead(ctx_, 1);
}

tlsSettings::~tlsSettings() {
  for (SSL_SESSION* s : sessions_) SSL_SESSION_free(s);
  SSL_CTX_free(ctx_);
}

status tlsSettings::verify(X509_STORE_CTX* store) const {
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert == nullptr) return fail("the server sent no certificate");
  const std::optional<error> fault = checkChain(store, cert);
  if (!fault) return {};
  const error& why = *fault;
  const std::vector<std::byte> der = derOf(cert);
  std::string fingerprint = sha256Hex(der);
  if (accepted_.contains(fingerprint)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return {};
  }
  error refused = trustError(std::move(fingerprint), "tls", describeCertificateError(der, why), "");
  if (holder_) holder_->set(refused);
  return fail(refused);
}

std::optional<error> tlsSettings::checkChain(X509_STORE_CTX* store,
                                             [[maybe_unused]] X509* cert) const {
  if (serverName_.empty()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return verifyError(X509_V_ERR_HOSTNAME_MISMATCH, serverName_);
  }
#ifdef _WIN32
  // The Windows certificate store judges the chain, with what the server sent; the
  // name follows the same rules as on the other systems. The faults come in the
  // order OpenSSL reports them: the authority, then the name, then the rest.
  std::vector<std::vector<std::byte>> sent;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    sent.push_back(derOf(sk_X509_value(chain, i)));
  }
  std::optional<error> chainFault;
  if (auto verdict = verifyWithSystemStore(derOf(cert), sent); !verdict) {
    const certificateFault* fault = verdict.error().findPayload<certificateFault>();
    if (fault != nullptr && *fault == certificateFault::unknownAuthority) return verdict.error();
    chainFault = verdict.error();
  }
  const int named = isIP_ ? X509_check_ip_asc(cert, serverName_.c_str(), 0)
                          : X509_check_host(cert, serverName_.data(), serverName_.size(),
                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (named != 1) return verifyError(X509_V_ERR_HOSTNAME_MISMATCH, serverName_);
  return chainFault;
#else
  if (X509_verify_cert(store) == 1) return std::nullopt;
  return verifyError(X509_STORE_CTX_get_error(store), serverName_);
#endif
}

int tlsSettings::newSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<tlsSettings*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  keepSession(ssl, session);
  self->remember(session);
  return 1;  // the reference is ours now
}

void tlsSettings::remember(SSL_SESSION* session) {
  SSL_SESSION* dropped = nullptr;
  {
    mutexLock lock(mu_);
    sessions_.push_front(session);
    if (sessions_.size() > kSessionCacheSize) {
      dropped = sessions_.back();
      sessions_.pop_back();
    }
  }
  if (dropped != nullptr) SSL_SESSION_free(dropped);
}

// Each connection gets a copy: after a TLS 1.3 handshake the library marks the
// session it resumed as spent, and a data connection that receives no fresh ticket
// (an upload: the server never writes) would leave the next one nothing to resume,
// while servers that insist on reuse accept the same ticket again.
SSL_SESSION* tlsSettings::latestSession() {
  mutexLock lock(mu_);
  if (sessions_.empty()) return nullptr;
  return SSL_SESSION_dup(sessions_.front());
}

std::shared_ptr<tlsSettings> tlsConfig(const std::string& serverName,
                                       const std::vector<std::string>& trusted,
                                       std::shared_ptr<trustHolder> holder) {
  return std::make_shared<tlsSettings>(serverName, trusted, std::move(holder));
}

namespace {

// One TLS client connection. All calls into the SSL object run under ioMu_, which
// OpenSSL needs (an SSL object is not for two threads at once); close() from another
// thread does not wait for it, it closes the raw connection, which ends the blocked
// call.
class tlsClient final : public tlsConn {
 public:
  tlsClient(std::unique_ptr<conn> raw, std::shared_ptr<tlsSettings> settings,
            tlsSessionUse sessions);
  ~tlsClient() override;

  result<std::size_t> read(std::span<std::byte> buf) override;
  result<std::size_t> readArrived(std::span<std::byte> buf) override;
  status write(std::span<const std::byte> data) override;
  void setReadDeadline(std::optional<steadyClock::time_point> at) override {
    raw_->setReadDeadline(at);
  }
  void setWriteDeadline(std::optional<steadyClock::time_point> at) override {
    raw_->setWriteDeadline(at);
  }
  status closeWrite() override;
  status close() override;
  std::string remoteIP() const override { return raw_->remoteIP(); }
  std::uint16_t remotePort() const override { return raw_->remotePort(); }

  status handshake() override;
  bool handshakeComplete() const override { return handshakeDone_.load(); }
  bool resumed() const override { return resumed_.load(); }
  conn& raw() override { return *raw_; }

  // The BIO's side: raw I/O, remembering why it failed. OpenSSL calls them from
  // inside the SSL calls below, all of which run under ioMu_.
  int bioRead(char* buf, std::size_t len, std::size_t* got, BIO* bio) REQUIRES(ioMu_);
  int bioWrite(const char* buf, std::size_t len, std::size_t* put) REQUIRES(ioMu_);
  bool rawEnded() const REQUIRES(ioMu_) { return rawEnded_; }
  void verifyFailed(error err) REQUIRES(ioMu_) { verifyErr_ = std::move(err); }
  // A session the server gave this connection, for the slot that keeps them.
  void sessionIssued(SSL_SESSION* session) {
    if (keep_ == nullptr) return;
    SSL_SESSION_up_ref(session);
    keep_->put(session);
  }

 private:
  status handshakeLocked() REQUIRES(ioMu_);
  error failure(int ret, const char* op) REQUIRES(ioMu_);
  void shutdownInOrder() REQUIRES(ioMu_);

  std::unique_ptr<conn> raw_;
  std::shared_ptr<tlsSettings> settings_;
  std::shared_ptr<sessionSlot> keep_;
  mutex ioMu_;
  SSL* ssl_ GUARDED_BY(ioMu_) = nullptr;
  std::optional<status> handshakeResult_ GUARDED_BY(ioMu_);
  std::optional<error> ioErr_ GUARDED_BY(ioMu_);      // why the last raw read or write failed
  std::optional<error> verifyErr_ GUARDED_BY(ioMu_);  // why the certificate check refused
  std::optional<error> broken_ GUARDED_BY(ioMu_);     // a fatal failure: every later call gives it
  bool rawEnded_ GUARDED_BY(ioMu_) = false;
  // The raw reads of readArrived: take what is there, never wait.
  bool noWait_ GUARDED_BY(ioMu_) = false;
  std::atomic<bool> handshakeDone_{false};
  std::atomic<bool> resumed_{false};
  std::atomic<bool> closed_{false};
};

tlsClient* clientOf(BIO* bio) { return static_cast<tlsClient*>(BIO_get_data(bio)); }

void keepSession(SSL* ssl, SSL_SESSION* session) {
  if (auto* client = static_cast<tlsClient*>(SSL_get_app_data(ssl))) client->sessionIssued(session);
}

// The BIO and verify callbacks run inside SSL_do_handshake, SSL_read, SSL_write and
// SSL_shutdown, which tlsClient calls only under its ioMu_; the analysis cannot follow
// a call through OpenSSL, so it skips these four.
int bioReadEx(BIO* bio, char* buf, std::size_t len, std::size_t* got) NO_THREAD_SAFETY_ANALYSIS {
  return clientOf(bio)->bioRead(buf, len, got, bio);
}

int bioWriteEx(BIO* bio, const char* buf, std::size_t len,
               std::size_t* put) NO_THREAD_SAFETY_ANALYSIS {
  BIO_clear_retry_flags(bio);
  return clientOf(bio)->bioWrite(buf, len, put);
}

long bioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) NO_THREAD_SAFETY_ANALYSIS {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return clientOf(bio)->rawEnded() ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* connBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavik conn");
    BIO_meth_set_read_ex(m, bioReadEx);
    BIO_meth_set_write_ex(m, bioWriteEx);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

int verifyCallback(X509_STORE_CTX* store, void* arg) NO_THREAD_SAFETY_ANALYSIS {
  const auto* settings = static_cast<const tlsSettings*>(arg);
  status verdict = settings->verify(store);
  if (verdict) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    if (auto* client = static_cast<tlsClient*>(SSL_get_app_data(ssl))) {
      client->verifyFailed(verdict.error());
    }
  }
  if (X509_STORE_CTX_get_error(store) == X509_V_OK) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  }
  return 0;
}

tlsClient::tlsClient(std::unique_ptr<conn> raw, std::shared_ptr<tlsSettings> settings,
                     tlsSessionUse sessions)
    : raw_(std::move(raw)),
      settings_(std::move(settings)),
      keep_(std::static_pointer_cast<sessionSlot>(std::move(sessions.keep))) {
  if (settings_->ctx() == nullptr) {
    broken_ = error("tls: cannot set up a client: " + takeSslErrorText());
    return;
  }
  ssl_ = SSL_new(settings_->ctx());
  BIO* bio = ssl_ != nullptr ? BIO_new(connBioMethod()) : nullptr;
  if (bio == nullptr) {
    broken_ = error("tls: cannot set up a client: " + takeSslErrorText());
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  SSL_set_connect_state(ssl_);
  const std::string& name = settings_->serverName();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (settings_->serverNameIsIP()) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else if (!name.empty()) {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  SSL_SESSION* session = sessions.resume != nullptr
                             ? static_cast<const sessionSlot&>(*sessions.resume).copy()
                             : settings_->latestSession();
  if (session != nullptr) {
    SSL_set_session(ssl_, session);
    SSL_SESSION_free(session);
  }
}

tlsClient::~tlsClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int tlsClient::bioRead(char* buf, std::size_t len, std::size_t* got, BIO* bio) {
  BIO_clear_retry_flags(bio);
  *got = 0;
  const std::span<std::byte> into = std::as_writable_bytes(std::span(buf, len));
  result<std::size_t> n = noWait_ ? raw_->readArrived(into) : raw_->read(into);
  if (n && *n == 0) {
    BIO_set_retry_read(bio);  // nothing has arrived: "try again later"
    return 0;
  }
  if (n) {
    *got = *n;
    return 1;
  }
  if (n.error().kind() == errorKind::kEndOfStream) {
    rawEnded_ = true;
    return 0;
  }
  ioErr_ = n.error();
  // A read that timed out consumed nothing, so the record layer may try again
  // once the deadline moves: report it as "retry" to keep the SSL object usable.
  if (n.error().kind() == errorKind::kTimeout) BIO_set_retry_read(bio);
  return 0;
}

int tlsClient::bioWrite(const char* buf, std::size_t len, std::size_t* put) {
  status st = raw_->write(std::as_bytes(std::span(buf, len)));
  if (!st) {
    ioErr_ = st.error();
    *put = 0;
    return 0;
  }
  *put = len;
  return 1;
}

error tlsClient::failure(int ret, const char* op) {
  const int code = SSL_get_error(ssl_, ret);
  error err = [&]() REQUIRES(ioMu_) -> error {
    if (code == SSL_ERROR_ZERO_RETURN) return endOfStreamError();
    if (closed_.load()) return closedConnectionError();
    if (verifyErr_) return *verifyErr_;
    if (ioErr_) return *ioErr_;
    if (rawEnded_) {
      // The peer closed the TCP connection without close_notify. Servers do that
      // routinely after a data transfer, and between records it is taken for the
      // end (the FTP reply tells whether all arrived); inside a record the stream
      // was cut.
      ERR_clear_error();
      if (SSL_has_pending(ssl_) == 1) return unexpectedEndOfStreamError();
      return endOfStreamError();
    }
    return error(std::string("tls: ") + op + ": " + takeSslErrorText());
  }();
  ERR_clear_error();
  const bool retryable = code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
  if (!retryable && code != SSL_ERROR_ZERO_RETURN) broken_ = err;
  return err;
}

status tlsClient::handshakeLocked() {
  if (handshakeResult_) return *handshakeResult_;
  if (broken_) return fail(*broken_);
  ioErr_.reset();
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  if (ret != 1) {
    handshakeResult_ = fail(failure(ret, "handshake"));
    return *handshakeResult_;
  }
  resumed_ = SSL_session_reused(ssl_) == 1;
  // A TLS 1.2 session that was resumed is announced to no callback, yet it is the one
  // the data connections must resume; a TLS 1.3 one is replaced by the tickets that
  // follow.
  if (keep_ != nullptr && SSL_SESSION_is_resumable(SSL_get0_session(ssl_)) == 1) {
    keep_->put(SSL_get1_session(ssl_));
  }
  // A full handshake without a certificate never reaches the verify callback.
  if (!resumed_ && SSL_get0_peer_certificate(ssl_) == nullptr) {
    broken_ = error("the server sent no certificate");
    handshakeResult_ = fail(*broken_);
    return *handshakeResult_;
  }
  handshakeDone_ = true;
  handshakeResult_ = status{};
  return {};
}

status tlsClient::handshake() {
  if (closed_.load()) return fail(closedConnectionError());
  mutexLock lock(ioMu_);
  return handshakeLocked();
}

result<std::size_t> tlsClient::read(std::span<std::byte> buf) {
  if (closed_.load()) return fail(closedConnectionError());
  mutexLock lock(ioMu_);
  if (status st = handshakeLocked(); !st) return fail(st.error());
  if (broken_) return fail(*broken_);
  if (buf.empty()) return 0;
  ioErr_.reset();
  ERR_clear_error();
  std::size_t got = 0;
  const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  if (ret == 1) return got;
  return fail(failure(ret, "read"));
}

result<std::size_t> tlsClient::readArrived(std::span<std::byte> buf) {
  if (closed_.load()) return fail(closedConnectionError());
  mutexLock lock(ioMu_);
  // Before the handshake nothing can have arrived that a caller could read.
  if (!handshakeDone_.load() || buf.empty()) return 0;
  if (broken_) return fail(*broken_);
  ioErr_.reset();
  ERR_clear_error();
  std::size_t got = 0;
  noWait_ = true;
  const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  noWait_ = false;
  if (ret == 1) return got;
  // Nothing, or only part of a record, or only a session ticket: nothing to read yet.
  if (SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ && !ioErr_) {
    ERR_clear_error();
    return 0;
  }
  return fail(failure(ret, "read"));
}

status tlsClient::write(std::span<const std::byte> data) {
  if (closed_.load()) return fail(closedConnectionError());
  mutexLock lock(ioMu_);
  if (status st = handshakeLocked(); !st) return st;
  if (broken_) return fail(*broken_);
  while (!data.empty()) {
    ioErr_.reset();
    ERR_clear_error();
    std::size_t put = 0;
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (ret != 1) return fail(failure(ret, "write"));
    data = data.subspan(put);
  }
  return {};
}

status tlsClient::closeWrite() {
  if (closed_.load()) return fail(closedConnectionError());
  mutexLock lock(ioMu_);
  if (!handshakeDone_.load()) return fail("tls: close-write before the handshake");
  if (broken_) return fail(*broken_);
  ioErr_.reset();
  ERR_clear_error();
  const int ret = SSL_shutdown(ssl_);
  if (ret < 0) return fail(failure(ret, "close_notify"));
  return {};
}

// Sends close_notify and waits for the server's, each bounded, so that servers that
// insist on an orderly end of a data connection see one.
void tlsClient::shutdownInOrder() {
  raw_->setWriteDeadline(steadyClock::now() + kCloseNotifyWait);
  ioErr_.reset();
  ERR_clear_error();
  if (SSL_shutdown(ssl_) < 0) {
    ERR_clear_error();
    return;
  }
  raw_->setReadDeadline(steadyClock::now() + kCloseNotifyWait);
  std::byte sink[4096];
  for (;;) {
    ioErr_.reset();
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, sink, sizeof sink, &got) != 1) break;
  }
  ERR_clear_error();
}

status tlsClient::close() {
  if (closed_.exchange(true)) return fail(closedConnectionError());
  // A read or write running on another thread owns the SSL object; then the raw
  // close alone ends it.
  if (ioMu_.tryLock()) {
    if (handshakeDone_.load() && !broken_) shutdownInOrder();
    ioMu_.unlock();
  }
  return raw_->close();
}

}  // namespace

std::unique_ptr<tlsConn> tlsConn::client(std::unique_ptr<conn> raw,
                                         std::shared_ptr<tlsSettings> settings,
                                         tlsSessionUse sessions) {
  return std::make_unique<tlsClient>(std::move(raw), std::move(settings), std::move(sessions));
}

}  // namespace tavik
