#include "sftp/sftp_backend.h"

#include <libssh/libssh.h>

#include <optional>

#include "base/utf8.h"
#include "net/proxy.h"
#include "net/tcp_conn.h"
#include "os/environment.h"
#include "os/sysfs.h"
#include "remote/list_batcher.h"
#include "remote/remote_path.h"
#include "remote/tree_walk.h"
#include "secure/trust.h"

namespace tavik {

using namespace sftp;

namespace {

// Private keys are a few KiB; anything far larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 1u << 20;

// Notes that libssh asked for a passphrase and refuses to give one.
int refusePassphrase(const char*, char*, std::size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// Parses with `passphrase` (null: none), the refusing callback installed so that
// libssh never prompts on standard input (the browser's pipe in host mode). The
// passphrase goes to libssh directly: its callback buffer holds only 128 bytes,
// too few for a long passphrase. `asked` tells whether the key wanted one.
ssh_key parseKey(const std::string& text, const char* passphrase, bool& asked) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, refusePassphrase, &asked, &key) !=
      SSH_OK) {
    return nullptr;
  }
  return key;
}

result<std::string> readKeyFile(const std::string& typed) {
  auto text = sysfs::readFile(expandUserPath(typed), kMaxKeyFileBytes + 1);
  if (!text) {
    return fail(opError("generic", "The key file could not be read: " + sysfs::baseName(typed)));
  }
  return text;
}

error notAKey(const std::string& why) {
  return opError("generic", "This file is not a private key that can be used (" + why +
                                "). Use an OpenSSH or PEM key.");
}

std::int64_t millis(const fileAttrs& a) { return a.hasTimes() ? std::int64_t{a.mtime} * 1000 : 0; }

entry toEntry(const nameEntry& n) {
  entry e;
  e.Name = n.filename;
  e.Dir = n.attrs.isDir();
  e.Size = static_cast<std::int64_t>(n.attrs.size);
  e.Modified = millis(n.attrs);
  e.Mode = modeLetters(n.attrs);
  e.Link = n.attrs.isLink();
  return e;
}

bool sameFailure(const error& a, const error& b) {
  return a.kind() == b.kind() && a.text() == b.text();
}

// Removes a file, or else an empty folder: SFTP servers refuse to delete a folder as
// a file and the other way round, and the caller may not know which it names. Of two
// failures, the one that fits what the path is.
status removeEntry(sftpClient& client, const context& ctx, const std::string& path) {
  status file = client.remove(ctx, path);
  if (file) return {};
  if (auto e = ctx.err()) return fail(*e);
  status folder = client.rmdir(ctx, path);
  if (folder) return {};
  if (auto e = ctx.err()) return fail(*e);
  if (sameFailure(file.error(), folder.error())) return file;
  auto a = client.stat(ctx, path);
  if (!a) return fail(a.error());
  return a->isDir() ? folder : file;
}

// The tree walks' steps as SFTP requests.
class sftpTreeSteps final : public treeSteps {
 public:
  sftpTreeSteps(sftpClient& client, const context& ctx) : client_(client), ctx_(ctx) {}

  status makeFolder(const std::string& path) override { return client_.mkdir(ctx_, path); }
  pathKind probe(const std::string& path) override {
    auto a = client_.stat(ctx_, path);
    if (!a) return pathKind::unknown;
    return a->isDir() ? pathKind::folder : pathKind::notFolder;
  }
  // Servers tell a missing parent apart in different ways, or not at all; a request
  // that has ended makes nothing more.
  bool parentsMayHelp(const error&) override { return !ctx_.done(); }
  result<std::vector<entry>> listFolder(const std::string& path) override {
    // Collected whole, within the client's bound on a listing: the folder is read to
    // its end before anything in it is removed.
    std::vector<entry> out;
    status listed = client_.readDir(ctx_, path, [&](nameEntry&& item) -> status {
      out.push_back(toEntry(item));
      return {};
    });
    if (!listed) return fail(listed.error());
    return out;
  }
  std::string childPath(const std::string& folder, const std::string& name) override {
    return cleanJoinRemotePath(folder, name);
  }
  status removeFile(const std::string& path) override { return removeEntry(client_, ctx_, path); }
  status removeFolder(const std::string& path) override { return client_.rmdir(ctx_, path); }

 private:
  sftpClient& client_;
  const context& ctx_;
};

// The read stream: the open file, closed once; close waits for a running read.
class sftpReadStream : public readStream {
 public:
  explicit sftpReadStream(std::unique_ptr<sftpFile> f) : f_(std::move(f)) {}
  result<std::size_t> read(std::span<std::byte> buf) override { return f_->read(buf); }
  status close() override { return f_->close(); }

 private:
  std::unique_ptr<sftpFile> f_;
};

// An upload: the closing step and the removal run once each. Both take the file's
// lock, so they wait for a commit that is running.
class sftpWriter : public writeStream {
 public:
  sftpWriter(std::shared_ptr<sftpClient> client, std::unique_ptr<sftpFile> f, std::string path)
      : client_(std::move(client)), f_(std::move(f)), path_(std::move(path)) {}

  std::span<std::byte> room() override { return f_->room(); }
  status commit(std::size_t n) override { return f_->commit(n); }

  status close() override {
    closeOnce(true);
    return err_;
  }

  void abort() override {
    closeOnce(false);
    std::call_once(abortOnce_, [this] {
      // The file was stored completely by a Close of its own: keep it.
      if (closedByClose_ && err_) return;
      // Bounded like the closing step: after a cancel or a stalled server the removal
      // is sent but hardly waited for, so that it cannot hold the request's answer.
      (void)client_->remove(*f_->cleanupContext(), path_);
    });
  }

 private:
  void closeOnce(bool byClose) {
    std::call_once(closeOnce_, [&] {
      closedByClose_ = byClose;
      err_ = f_->close();
    });
  }

  std::shared_ptr<sftpClient> client_;
  std::unique_ptr<sftpFile> f_;
  const std::string path_;
  std::once_flag closeOnce_;
  std::once_flag abortOnce_;
  bool closedByClose_ = false;  // written inside closeOnce_, read after it
  status err_;
};

}  // namespace

// --- authentication material ---

result<std::shared_ptr<const sshKey>> loadPrivateKey(const std::string& path,
                                                     const std::string& passphrase) {
  auto text = readKeyFile(path);
  if (!text) return fail(text.error());
  bool asked = false;
  if (ssh_key key = parseKey(*text, nullptr, asked)) return std::make_shared<const sshKey>(key);
  if (!asked) return fail(notAKey("no private key in a known format was found"));
  if (passphrase.empty()) {
    return fail(opError(
        "auth", "This key is protected by a passphrase. Enter the passphrase as the password."));
  }
  if (ssh_key key = parseKey(*text, passphrase.c_str(), asked)) {
    return std::make_shared<const sshKey>(key);
  }
  // libssh reports no reason; with the passphrase asked for and given, the key is
  // encrypted and did not decrypt.
  return fail(opError("auth", "The passphrase of the key is not right."));
}

result<std::vector<sshAuthMethod>> sshAuthMethods(const connectConfig& cfg) {
  std::vector<sshAuthMethod> methods;
  if (cfg.Agent) methods.push_back({sshAuthMethod::authKind::agent, nullptr, ""});
  if (!utf8::trimSpace(cfg.KeyPath).empty()) {
    auto key = loadPrivateKey(cfg.KeyPath, cfg.Password);
    if (!key) return fail(key.error());
    methods.push_back({sshAuthMethod::authKind::publicKey, *key, ""});
  } else if (!cfg.Password.empty()) {
    methods.push_back({sshAuthMethod::authKind::password, nullptr, cfg.Password});
    methods.push_back({sshAuthMethod::authKind::keyboardInteractive, nullptr, cfg.Password});
  }
  if (methods.empty()) {
    return fail(opError("auth", "Enter the password for this server, or choose a key file."));
  }
  return methods;
}

// --- connecting ---

result<std::unique_ptr<backend>> openSFTP(const contextPtr& ctx, const connectConfig& cfg) {
  return openSFTPWith(ctx, cfg, sftpTimings{});
}

result<std::unique_ptr<backend>> openSFTPWith(const contextPtr& ctx, const connectConfig& cfg,
                                              const sftpTimings& timings) {
  auto holder = std::make_shared<trustHolder>();
  auto methods = sshAuthMethods(cfg);
  if (!methods) return fail(methods.error());
  if (cfg.User.empty()) return fail(opError("auth", "Enter the user name for this server."));

  const std::string address = joinHostPort(cfg.Host, cfg.Port);
  if (cfg.Port < 1 || cfg.Port > 65535) {
    return fail("dial tcp: address " + address + ": invalid port");
  }
  sshOptions opts;
  opts.host = cfg.Host;
  opts.address = address;
  opts.user = cfg.User;
  opts.methods = std::move(*methods);
  opts.checkHostKey = hostKeyCallback(cfg.Trusted, holder);
  opts.clientVersion = kSSHClientVersion;
  opts.keepAlive = timings.keepAlive;

  std::optional<proxyConfig> proxy;
  if (!cfg.Proxy.empty()) {
    result<proxyConfig> parsed = parseProxyURL(cfg.Proxy);
    if (!parsed) return fail(parsed.error());
    proxy = std::move(*parsed);
  }

  initNetwork();
  dialOptions dial;
  dial.ctx = ctx.get();
  if (proxy) dial.proxy = &*proxy;
  auto tcp = tcpConn::dial(cfg.Host, static_cast<std::uint16_t>(cfg.Port), dial);
  if (!tcp) return fail(tcp.error());

  // Every step that waits for the server is bounded, without waiting for a cancel:
  // the key exchange like the connect, everything after it (authentication, the SFTP
  // start-up, the home folder) by the login time-out. A deadline ends its context
  // with the deadline error, which the extension sees as a time-out, and the request's
  // cancel still ends both contexts as a cancellation. The handshake shuts the socket
  // down when its context ends, and closes it on every failing path.
  const contextPtr keyExchange = context::withTimeout(ctx, kConnectTimeout);
  auto ssh = sshSession::handshake(keyExchange, std::move(*tcp), opts);
  if (!ssh) {
    if (auto e = keyExchange->err()) return fail(*e);
    if (auto trust = holder->get()) return fail(*trust);
    return fail(ssh.error());
  }
  const contextPtr login = context::withTimeout(ctx, kLoginTimeout);
  if (status st = (*ssh)->authenticate(login, opts.methods); !st) {
    if (auto e = login->err()) return fail(*e);
    return fail(st.error());
  }
  // A refused subsystem means the server does not offer SFTP; a connection lost on
  // the way says nothing about what the server offers, and is reported as lost.
  if (status st = (*ssh)->startSubsystem(login, "sftp"); !st) {
    if (auto e = login->err()) return fail(*e);
    if (st.error().connectionLost()) return fail(st.error());
    return fail(opError("generic", "The server does not offer SFTP (" + st.error().text() + ")."));
  }
  auto client = sftpClient::start(*login, std::move(*ssh), timings.transferIdle);
  if (!client) {
    if (auto e = login->err()) return fail(*e);
    if (client.error().connectionLost()) return fail(client.error());
    return fail(
        opError("generic", "The server does not offer SFTP (" + client.error().text() + ")."));
  }
  std::string home;
  std::optional<error> homeErr;
  for (int attempt = 0; attempt < 2 && home.empty() && !homeErr; ++attempt) {
    auto p = (*client)->realPath(*login, ".");
    if (p) {
      home = std::move(*p);
    } else if (p.error().findPayload<sftp::statusData>() == nullptr) {
      // A server that refuses to say leaves the home at "/"; an answer that cannot be
      // a path (or none at all) says the session is not fit for use.
      homeErr = p.error();
    }
  }
  if (auto e = login->err()) homeErr = *e;
  if (homeErr) {
    (*client)->close();
    return fail(*homeErr);
  }
  // Appended rather than assigned: GCC 12 takes the assignment of a literal here for
  // an overlapping copy (a false -Wrestrict).
  if (home.empty()) home.push_back('/');
  return std::make_unique<sftpBackend>(std::move(*client), std::move(home));
}

// --- operations ---

sftpBackend::sftpBackend(std::shared_ptr<sftpClient> client, std::string homeDir)
    : client_(std::move(client)), homeDir_(std::move(homeDir)) {}

sftpBackend::~sftpBackend() { close(); }

void sftpBackend::close() {
  std::call_once(once_, [this] { client_->close(); });
}

status sftpBackend::list(const contextPtr& ctx, const std::string& path, const batchFunc& batch) {
  // The entries go out as the server's replies arrive, as an FTP listing's do: a
  // folder of millions (or a server that never ends its listing) must not be held
  // whole. A listing that fails after a batch went out has sent that batch.
  listBatcher batches(batch);
  status listed = client_->readDir(*ctx, path, [&](nameEntry&& item) -> status {
    if (auto e = ctx->err()) return fail(*e);
    // A name that is not the name of an entry of this folder would mislead whoever
    // acts on it.
    if (!isChildName(item.filename)) return {};
    entry e = toEntry(item);
    if (e.Link) {
      // A dangling link keeps its own values; nothing is reported.
      if (auto target = client_->stat(*ctx, joinRemotePath(path, item.filename))) {
        e.Dir = target->isDir();
        e.Size = static_cast<std::int64_t>(target->size);
        if (millis(*target) > 0) e.Modified = millis(*target);
      }
    }
    if (e.Dir) e.Size = -1;
    return batches.add(std::move(e));
  });
  if (!listed) return listed;
  return batches.finish();
}

result<fileInfo> sftpBackend::stat(const contextPtr& ctx, const std::string& path) {
  auto a = client_->stat(*ctx, path);
  if (!a) {
    if (a.error().holds(errorKind::kNotFound)) return fileInfo{};
    return fail(a.error());
  }
  return fileInfo{true, a->isDir(), static_cast<std::int64_t>(a->size)};
}

status sftpBackend::mkdir(const contextPtr& ctx, const std::string& path) {
  sftpTreeSteps steps(*client_, *ctx);
  return makeFolders(steps, path);
}

status sftpBackend::remove(const contextPtr& ctx, const std::string& path, bool dir) {
  if (!dir) return removeEntry(*client_, *ctx, path);
  sftpTreeSteps steps(*client_, *ctx);
  return removeTree(ctx, steps, path);
}

status sftpBackend::rename(const contextPtr& ctx, const std::string& from, const std::string& to) {
  if (client_->posixRename(*ctx, from, to)) return {};
  if (auto e = ctx->err()) return fail(*e);
  return client_->rename(*ctx, from, to);
}

result<readOpening> sftpBackend::openRead(const contextPtr& ctx, const std::string& path,
                                          std::int64_t offset) {
  auto f = client_->open(ctx, path, kFxfRead);
  if (!f) return fail(f.error());
  readOpening r;
  auto a = (*f)->fstat();
  if (a && a->hasSize()) r.size = static_cast<std::int64_t>(a->size);
  if (auto e = ctx->err()) return fail(*e);
  if (offset > 0) (*f)->seek(static_cast<std::uint64_t>(offset));
  r.resumed = offset > 0;
  r.stream = std::make_unique<sftpReadStream>(std::move(*f));
  return r;
}

result<std::unique_ptr<writeStream>> sftpBackend::openWrite(const contextPtr& ctx,
                                                            const std::string& path) {
  auto f = client_->open(ctx, path, kFxfWrite | kFxfCreat | kFxfTrunc);
  if (!f) return fail(f.error());
  return std::unique_ptr<writeStream>(std::make_unique<sftpWriter>(client_, std::move(*f), path));
}

}  // namespace tavik
