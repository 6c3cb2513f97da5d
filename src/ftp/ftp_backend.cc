#include "ftp/ftp_backend.h"

#include "base/error.h"
#include "base/task.h"

namespace tavik {
namespace {

// What the connect task of dialOne reports.
struct connectResult {
  std::unique_ptr<ftpClient> client;
  std::optional<error> err;
};

ftpSettings clientSettings(const ftpSite& site, const std::shared_ptr<ftpDialer>& d,
                           const std::string& mode) {
  ftpSettings s;
  s.dial = d->dialFunction();
  s.disableEPSV = site.cfg.NoEPSV;
  if (mode == "explicit") s.tls = ftpTLSMode::explicitTLS;
  if (mode == "implicit") s.tls = ftpTLSMode::implicitTLS;
  s.tlsConfig = site.tlsCfg;
  s.controlSession = d->controlSession();
  return s;
}

// Connects and logs in; runs on the connect task. Each step is bounded (the connect
// and the TLS handshakes by kConnectTimeout, the greeting and the login by
// kLoginTimeout: the client's defaults), so the task ends even if nobody cancels.
connectResult connectAndLogin(const ftpSite& site, const std::shared_ptr<ftpDialer>& d,
                              const std::string& mode, std::uint16_t port) {
  auto sc = ftpClient::connect(site.cfg.Host, port, clientSettings(site, d, mode));
  if (!sc) {
    const ftpReplyData* reply = ftpReplyOf(sc.error());
    if (mode == "explicit" && reply && reply->code >= 500) return {nullptr, tlsRefused(sc.error())};
    return {nullptr, sc.error()};
  }
  if (status st = login(**sc, site.cfg); !st) {
    // A refused login leaves a connection that only needs to be ended.
    std::shared_ptr<ftpClient> dropped = std::move(*sc);
    // Without a thread, the sockets close at once and the server misses the QUIT.
    if (!startTask([dropped, d] {
          dropped->quit();
          d->abort();
        })) {
      d->abort();
    }
    return {nullptr, st.error()};
  }
  return {std::move(*sc), std::nullopt};
}

bool passesLoginErrorUnchanged(const error& err) {
  if (ftpReplyOf(err) != nullptr || err.connectionLost()) return true;
  for (errorKind kind :
       {errorKind::kTrust, errorKind::kConnectionRefused, errorKind::kNameResolution,
        errorKind::kTimeout, errorKind::kCancelled, errorKind::kDeadlineExceeded}) {
    if (err.holds(kind)) return true;
  }
  return false;
}

// The payload that marks a tlsRefused() error.
struct tlsRefusal {};

// The folder PWD names, or "/" when the server refuses PWD or names none. A server
// that goes silent after the login would hold the open request for good, so the
// request's context and the login time-out bound the exchange; their end is an
// error, and so is a connection lost on the way, which leaves no session to use.
result<std::string> askHome(const contextPtr& ctx, ftpConn& conn) {
  contextPtr bound = context::withTimeout(ctx, kLoginTimeout);
  auto stopper = bound->afterFunc([d = conn.dialer] { d->abort(); });
  result<std::string> pwd = conn.client->pwd();
  if (!stopper.stop()) return fail(bound->err().value_or(cancelledError()));
  if (!pwd && pwd.error().connectionLost()) return fail(pwd.error());
  return pwd && !pwd->empty() ? *pwd : std::string("/");
}

}  // namespace

error tlsRefused(const error& reply) {
  return error(errorKind::kPlain, reply.text(), tlsRefusal{}, &reply);
}

bool refusesTLS(const error& err) { return err.findPayload<tlsRefusal>() != nullptr; }

std::vector<std::string> ftpModes(const std::string& tls) {
  if (tls == "none") return {"plain"};
  if (tls == "explicit") return {"explicit"};
  if (tls == "implicit") return {"implicit"};
  return {"explicit", "plain"};
}

status login(ftpClient& sc, const connectConfig& cfg) {
  const bool anonymous = cfg.User.empty();
  status st =
      sc.login(anonymous ? "anonymous" : cfg.User, anonymous ? kAnonymousPassword : cfg.Password);
  if (st || passesLoginErrorUnchanged(st.error())) return st;
  return fail(opError("auth", "The server did not accept the user name or password (" +
                                  cleanFTPText(st.error().text()) + ")."));
}

result<ftpConnPtr> dialOne(const contextPtr& ctx, const std::shared_ptr<const ftpSite>& site,
                           const std::string& mode) {
  site->trust->set(std::nullopt);
  const std::int64_t port = site->cfg.Port;
  if (port < 0 || port > 65535) return fail("the port " + std::to_string(port) + " is not valid");
  auto d = ftpDialer::make(mode, mode == "plain" ? nullptr : site->tlsCfg, site->proxy);

  auto started = startTask([site, d, mode, port] {
    return connectAndLogin(*site, d, mode, static_cast<std::uint16_t>(port));
  });
  if (!started) return fail(started.error());
  task<connectResult>& connecting = *started;
  if (!connecting.wait(*ctx)) {
    d->abort();
    connecting.wait();
    return fail(ctx->err().value_or(cancelledError()));
  }
  connectResult& r = connecting.value();
  if (!r.client) {
    d->abort();
    if (std::optional<error> trust = site->trust->get()) return fail(*trust);
    return fail(*r.err);
  }
  return std::make_shared<ftpConn>(ftpConn{std::move(r.client), d, steadyClock::now()});
}

result<std::unique_ptr<backend>> openFTP(const contextPtr& ctx, const connectConfig& cfg) {
  auto site = std::make_shared<ftpSite>();
  site->cfg = cfg;
  site->trust = std::make_shared<trustHolder>();
  site->tlsCfg = tlsConfig(cfg.Host, cfg.Trusted, site->trust);
  if (!cfg.Proxy.empty()) {
    result<proxyConfig> proxy = parseProxyURL(cfg.Proxy);
    if (!proxy) return fail(proxy.error());
    site->proxy = std::make_shared<const proxyConfig>(std::move(*proxy));
  }

  const std::vector<std::string> modes = ftpModes(cfg.TLS);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    result<ftpConnPtr> conn = dialOne(ctx, site, modes[i]);
    if (!conn) {
      const bool more = i + 1 < modes.size();
      if (more && refusesTLS(conn.error())) continue;
      return fail(conn.error());
    }
    result<std::string> homeDir = askHome(ctx, **conn);
    if (!homeDir) return fail(homeDir.error());
    return std::make_unique<ftpBackend>(site, modes[i], std::move(*homeDir), std::move(*conn));
  }
  return fail("no FTP mode to try");  // not reached: ftpModes never gives an empty list
}

ftpBackend::ftpBackend(std::shared_ptr<const ftpSite> site, std::string mode, std::string homeDir,
                       ftpConnPtr first)
    : site_(std::move(site)),
      mode_(std::move(mode)),
      homeDir_(std::move(homeDir)),
      protect_(mode_ != "plain"),
      protNote_(protect_ ? "Encrypted (TLS)" : "Not encrypted"),
      pool_(std::make_shared<ftpPool>(
          ftpPoolHooks{
              .open = [site = site_,
                       mode = mode_](const contextPtr& ctx) { return dialOne(ctx, site, mode); },
              .probe = [](ftpConn& c) { return c.client->cmd(200, "NOOP"); },
              .settle = [](ftpConn& c) { return c.client->discardArrived(); },
              .quit = [](ftpConn& c) { c.client->quit(); },
          },
          std::move(first))) {}

ftpBackend::~ftpBackend() { close(); }

void ftpBackend::close() { pool_->close(); }

}  // namespace tavik
