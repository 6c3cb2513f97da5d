#include "sftp/ssh_session.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/ssh2.h>

#ifdef _WIN32
#include <cerrno>
// libssh builds ssh_userauth_agent on every system but declares it on POSIX only; on
// Windows the agent's socket comes from our relay to the agent's pipe.
extern "C" LIBSSH_API int ssh_userauth_agent(ssh_session session, const char* username);
#endif

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/base64.h"
#include "base/mutex.h"
#include "net/raw_socket.h"
#include "sftp/ssh_agent.h"
#include "sftp/ssh_window.h"

namespace tavik {

namespace {

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// libssh's blocking calls need a limit of their own. The caller's contexts bound
// every phase well within it (they shut the socket down); this only backs them up.
constexpr long kBlockingTimeoutSeconds = 300;
// One pass of the read drain stops here so that queued writes keep flowing.
constexpr std::size_t kDrainBytes = 1u << 20;
// The most one ssh_channel_write takes; libssh splits it into channel packets.
constexpr std::size_t kWriteSlice = 256u << 10;
// Below this much free socket buffer the loop waits for POLLOUT before writing.
constexpr std::size_t kMinSendSpace = 16u << 10;
// The most an SSH packet adds to the channel bytes it carries (headers, padding, MAC).
constexpr std::size_t kPacketOverhead = 128;
// Keyboard-interactive rounds answered before the method counts as refused: a server
// that asks again after every answer did not take the password. Real servers ask once,
// or a few times after a wrong answer.
constexpr int kMaxKbdintRounds = 16;
// Prompts of one keyboard-interactive round, and bytes of one prompt, that are
// answered; a server that asks for more is refused with an error. Real servers ask
// one to three short questions ("Password: ", a one-time code); libssh itself takes up
// to 256 prompts of up to its packet size (256 KiB) before it gives up.
constexpr int kMaxKbdintPrompts = 32;
constexpr std::size_t kMaxKbdintPromptBytes = 8u << 10;
// How long one wait for the server's answer during the login and the channel's opening
// lasts before the socket itself is asked whether the link still stands. The end of the
// caller's context wakes the wait at once; the slice only bounds what a wait that
// sleeps through a reset costs (Wine's select has been seen to, now and then).
constexpr auto kOpenWaitSlice = std::chrono::seconds(1);
// Keep-alive periods without a byte from the server after which it counts as gone.
constexpr int kSilentPeriods = 2;

// libssh's texts may carry what the server sent (its banner, a disconnect reason),
// hence shortened.
std::string libsshError(ssh_session s, const std::string& what) {
  const char* text = ssh_get_error(s);
  return what + (text && *text ? ": " + shorten(text) : std::string());
}

// libssh marks a session failed, during authentication, without ending the call
// that waits for the server's answer (a blocking call would sit out libssh's own
// time-out): after a message its packet filter rejects, a packet over its size limit,
// a keyboard-interactive request with more prompts than it takes. Nothing the server
// sends later can mend such a session.
bool failedWhileWaiting(ssh_session s) {
  return ssh_get_error_code(s) == SSH_FATAL || (ssh_get_status(s) & SSH_CLOSED_ERROR) != 0;
}

// libssh has no handler for the server's request to change an expired password
// (SSH_MSG_USERAUTH_PASSWD_CHANGEREQ, RFC 4252 section 8): the number is shared with
// the answers of other methods, and its packet filter rejects the message as
// unexpected in password authentication with this fatal error. The error is the only
// trace the request leaves, so its text, which libssh builds from the message number,
// is compared whole.
bool passwordChangeRequested(ssh_session s) {
  const std::string rejected = "Packet filter: rejected packet (type " +
                               std::to_string(SSH2_MSG_USERAUTH_PASSWD_CHANGEREQ) + ")";
  return ssh_get_error_code(s) == SSH_FATAL && rejected == ssh_get_error(s);
}

error passwordChangeError() {
  return opError("auth",
                 "The server wants a new password for this account. Change the password "
                 "elsewhere, for example in a terminal, then connect again.");
}

error tooMuchAsked(const std::string& what) {
  return opError("generic",
                 "The server asked more at login than the helper answers: " + what + ".");
}

error lostConnection(const std::string& why) {
  return withCause(errorKind::kClosedConnection, "connection lost: " + why,
                   closedConnectionError());
}

const char* methodName(sshAuthMethod::authKind k) {
  switch (k) {
    case sshAuthMethod::authKind::agent:
      return "agent";
    case sshAuthMethod::authKind::publicKey:
      return "publickey";
    case sshAuthMethod::authKind::password:
      return "password";
    case sshAuthMethod::authKind::keyboardInteractive:
      return "keyboard-interactive";
  }
  return "";
}

unsigned methodFlag(sshAuthMethod::authKind k) {
  switch (k) {
    case sshAuthMethod::authKind::agent:
    case sshAuthMethod::authKind::publicKey:
      return SSH_AUTH_METHOD_PUBLICKEY;
    case sshAuthMethod::authKind::password:
      return SSH_AUTH_METHOD_PASSWORD;
    case sshAuthMethod::authKind::keyboardInteractive:
      return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

// Whether the processor encrypts AES-GCM in hardware (AES rounds and the carry-less
// multiply of GHASH). Where it does, AES-GCM costs a fraction of chacha20-poly1305's
// CPU per byte; where it does not, chacha20-poly1305 is the faster and the safer
// (constant-time) choice.
bool hasAESInstructions() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

}  // namespace

const char* preferredSSHCiphers() {
  // libssh's own default list, with only the order of the first three changed.
  static const char* const list =
      hasAESInstructions()
          ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
            "aes256-ctr,aes192-ctr,aes128-ctr"
          : "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
            "aes256-ctr,aes192-ctr,aes128-ctr";
  return list;
}

sshKey::~sshKey() { ssh_key_free(static_cast<ssh_key>(key_)); }

struct sshSession::rep {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  std::intptr_t fd = -1;
  // Until the I/O thread starts: how the connection ended, when a step fails.
  std::optional<socketWitness> witness;
  steadyClock::duration keepAlivePeriod = kSSHKeepAlive;

  // Handed over from request threads to the I/O thread.
  mutex mu;
  std::deque<byteBuffer> outbox GUARDED_BY(mu);
  std::optional<error> ended GUARDED_BY(mu);  // why the session ended
  bool stopping GUARDED_BY(mu) = false;
  std::optional<loopWaker> waker;  // made by the handshake, before anything waits

  std::thread io;
  roomFunc room;
  receivedFunc onReceived;
  closedFunc onClosed;

  // Owned by the I/O thread.
  ssh_counter_struct socketCounter{};
  std::size_t frontSent = 0;  // bytes of outbox.front() already given to libssh
  bool waitSocketSpace = false;
  // What the socket takes without blocking, at least: its free space when last asked,
  // less what libssh has sent since (the system only frees space in between). Asking
  // costs system calls, under Wine round trips through its server, and a download
  // writes one small request per reply: the bound spares nearly every question.
  std::size_t sendSpaceAsked = 0;
  std::uint64_t sentWhenAsked = 0;
  std::size_t sendSpace() const {
    const std::uint64_t since = socketCounter.out_bytes - sentWhenAsked;
    return since < sendSpaceAsked ? sendSpaceAsked - static_cast<std::size_t>(since) : 0;
  }
  steadyClock::time_point nextKeepAlive;
  // The shortest of the channel's opening exchanges: a round trip through everything
  // between us and the server (a relay or proxy hides it from the TCP socket).
  std::optional<steadyClock::duration> roundTrip;
  std::optional<channelWindow> window;
  // Where a grant of the window puts what it reads: standard-error bytes of the
  // channel, which the subsystem does not use. As large as the widest window, since
  // libssh copies up to the window's size; only the pages written become memory.
  std::unique_ptr<std::byte[]> grantScratch;
  std::optional<std::uint64_t> rxAtKeepAlive;
  int silentPeriods = 0;

  ~rep() {
    if (channel) ssh_channel_free(channel);
    if (session) ssh_free(session);  // closes the socket unless ssh_disconnect let it go
  }

  status authenticate(const contextPtr& ctx, const std::vector<sshAuthMethod>& methods);
  status tryMethod(const contextPtr& ctx, const sshAuthMethod& m, bool& done);
  status answerKbdint(const context& ctx, const std::string& secret, int& rc);
  int complete(const context& ctx, const std::function<int()>& call, int again = SSH_AUTH_AGAIN);
  // Whether libssh has closed the socket, as it does by itself when a send or a read
  // fails. Nothing may wait on it then: its number may already be another socket's.
  bool socketGone() const { return ssh_get_fd(session) != static_cast<socket_t>(fd); }
  status checkHostKey(const sshOptions& opts);
  error stepError(const std::string& what);

  void loop();
  // Reads what the channel holds, up to kDrainBytes: true when it stopped at that
  // bound (more may be left), false when a pass moved nothing more into libssh.
  result<bool> drainReads();
  std::optional<error> grantWindow();
  std::optional<error> pumpWrites();
  std::optional<error> keepAlive();
  void finish(const error& why);
};

sshSession::sshSession(std::unique_ptr<rep> impl) : impl_(std::move(impl)) {}

// A libssh call of the opening exchange failed. What happened to the connection
// decides, not the step that was running: when the connection ended under it (the
// peer closed it or the link failed), the failure is a lost connection, told in
// libssh's words; otherwise it is libssh's text alone (a refusal, a protocol fault).
error sshSession::rep::stepError(const std::string& what) {
  std::string text = libsshError(session, what);
  if (witness) {
    std::optional<error> ended = witness->ended();
    if (!ended) return error(std::move(text));
    // A link error of no lost-connection kind of its own (a network that went away)
    // still lost the connection; a time-out of the link stays a time-out.
    const errorKind kind = ended->connectionLost() || ended->kind() == errorKind::kTimeout
                               ? ended->kind()
                               : errorKind::kClosedConnection;
    return withCause(kind, std::move(text), *ended);
  }
  // Without a witness libssh's own flag serves: it drops it on most, not all, losses.
  if (ssh_is_connected(session)) return error(std::move(text));
  return withCause(errorKind::kEndOfStream, std::move(text), endOfStreamError());
}

sshSession::~sshSession() { close(); }

// --- handshake ---

namespace {

// Shuts the socket down when the context ends, and signals `waker` if given, until
// withdrawn; withdrawing waits out a shutdown that is under way, so the descriptor
// is never touched after libssh closed it.
class handshakeGuard {
 public:
  handshakeGuard(const contextPtr& ctx, std::intptr_t fd, loopWaker* waker = nullptr)
      : state_(std::make_shared<state>()) {
    state_->fd = fd;
    state_->waker = waker;
    auto s = state_;
    after_ = ctx->afterFunc([s] {
      std::lock_guard lock(s->mu);
      if (s->fd >= 0) shutdownSocket(s->fd);
      if (s->waker) s->waker->signal();
    });
  }
  ~handshakeGuard() { withdraw(); }
  void withdraw() {
    after_.stop();
    std::lock_guard lock(state_->mu);
    state_->fd = -1;
    state_->waker = nullptr;
  }

 private:
  struct state {
    std::mutex mu;
    std::intptr_t fd = -1;
    loopWaker* waker = nullptr;
  };
  std::shared_ptr<state> state_;
  context::afterFuncHandle after_;
};

}  // namespace

result<std::unique_ptr<sshSession>> sshSession::handshake(const contextPtr& ctx,
                                                          std::unique_ptr<tcpConn> tcp,
                                                          const sshOptions& opts) {
  auto impl = std::make_unique<rep>();
  impl->keepAlivePeriod = opts.keepAlive;
  impl->session = ssh_new();
  if (!impl->session) return fail("ssh: out of memory");
  ssh_session s = impl->session;

  const int no = 0, yes = 1;
  const long timeout = kBlockingTimeoutSeconds;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, opts.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, opts.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // No known-hosts file is read or written: the host-key check below is the only one.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kNullDevice);
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kNullDevice);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, preferredSSHCiphers());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, preferredSSHCiphers());
  if (!opts.clientVersion.empty()) {
    // Our libssh build takes the software version (scripts/patches/).
    constexpr std::string_view kProtocol = "SSH-2.0-";
    if (!opts.clientVersion.starts_with(kProtocol) ||
        ssh_options_set(s, SSH_OPTIONS_CLIENT_IDENTIFICATION,
                        opts.clientVersion.c_str() + kProtocol.size()) != SSH_OK) {
      return fail("ssh: the client identification " + opts.clientVersion + " is not valid");
    }
  }

  auto waker = loopWaker::make();
  if (!waker) return fail(waker.error());
  impl->waker.emplace(std::move(*waker));
  const auto fd = static_cast<socket_t>(tcp->release());
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  impl->fd = fd;
  // Without a witness a lost connection is still told, if less surely: go on.
  if (auto witness = socketWitness::watch(fd)) impl->witness.emplace(std::move(*witness));

  handshakeGuard guard(ctx, fd, &*impl->waker);
  // Non-blocking, as every step of the opening exchange: the loop waits, not libssh.
  ssh_set_blocking(s, 0);
  status st;
  if (impl->complete(*ctx, [s] { return ssh_connect(s); }, SSH_AGAIN) != SSH_OK) {
    st = fail(impl->stepError("ssh: handshake failed"));
  }
  ssh_set_blocking(s, 1);
  if (st) st = impl->checkHostKey(opts);
  guard.withdraw();
  if (!st) return fail(st.error());
  if (auto e = ctx->err()) return fail(*e);
  return std::unique_ptr<sshSession>(new sshSession(std::move(impl)));
}

status sshSession::authenticate(const contextPtr& ctx, const std::vector<sshAuthMethod>& methods) {
  rep& m = *impl_;
  handshakeGuard guard(ctx, m.fd, &*m.waker);
  // Non-blocking, so that the loop, not libssh, waits for the server: it sees at once
  // when libssh has given the exchange up (failedWhileWaiting).
  ssh_set_blocking(m.session, 0);
  status st = m.authenticate(ctx, methods);
  ssh_set_blocking(m.session, 1);
  guard.withdraw();
  if (!st) return st;
  if (auto e = ctx->err()) return fail(*e);
  return {};
}

status sshSession::rep::checkHostKey(const sshOptions& opts) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK) {
    return fail(libsshError(session, "ssh: no host key"));
  }
  // libssh 0.10 exports the key blob only in base64. Its encoding is the canonical
  // wire form (RFC 4253 6.6), which is what servers send.
  char* b64 = nullptr;
  const int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || !b64) return fail("ssh: the host key cannot be encoded");
  auto blob = base64::decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return fail("ssh: the host key cannot be encoded");
  return opts.checkHostKey(opts.host, opts.address, *blob);
}

status sshSession::rep::authenticate(const contextPtr& ctx,
                                     const std::vector<sshAuthMethod>& methods) {
  // "none" first: it succeeds on servers that want nothing and tells which methods
  // the server allows.
  int rc = complete(*ctx, [this] { return ssh_userauth_none(session, nullptr); });
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return fail(stepError("ssh: authentication failed"));
  std::string attempted = "none";
  for (const auto& m : methods) {
    const unsigned allowed = static_cast<unsigned>(ssh_userauth_list(session, nullptr));
    if ((allowed & methodFlag(m.kind)) == 0) continue;
    attempted += std::string(" ") + methodName(m.kind);
    bool done = false;
    if (status st = tryMethod(ctx, m, done); !st) return st;
    if (done) return {};
  }
  if (attempted.starts_with("none agent")) {
    return fail(opError("auth", attempted == "none agent"
                                    ? "The server accepted none of the keys in your SSH agent."
                                    : "The server accepted none of the keys in your SSH agent, "
                                      "nor the key file or the password."));
  }
  return fail(error(errorKind::kAuthRefused,
                    "ssh: handshake failed: ssh: unable to authenticate, attempted methods [" +
                        attempted + "], no supported methods remain"));
}

status sshSession::rep::tryMethod(const contextPtr& ctx, const sshAuthMethod& m, bool& done) {
  int rc = SSH_AUTH_DENIED;
  switch (m.kind) {
    case sshAuthMethod::authKind::agent: {
      auto agent = connectSSHAgent();
      if (!agent) {
        return fail(opError("auth", "No SSH agent could be reached (" + agent.error().text() +
                                        "). Start one that holds your key, or choose a key "
                                        "file or a password."));
      }
      // libssh closes the socket with the session.
      if (ssh_set_agent_socket(session, static_cast<socket_t>(*agent)) != SSH_OK) {
        closeSocket(*agent);
        return fail(libsshError(session, "ssh: the agent cannot be used"));
      }
      // libssh waits for the agent without a limit.
      handshakeGuard agentGuard(ctx, *agent);
      rc = complete(*ctx, [&] {
#ifdef _WIN32
        // libssh reads a failed agent socket's cause from errno, which Winsock never
        // sets: a stale EINTR or EAGAIN there would keep it retrying a dead socket.
        errno = 0;
#endif
        return ssh_userauth_agent(session, nullptr);
      });
      break;
    }
    case sshAuthMethod::authKind::publicKey:
      rc = complete(*ctx, [&] {
        return ssh_userauth_publickey(session, nullptr, static_cast<ssh_key>(m.key->get()));
      });
      break;
    case sshAuthMethod::authKind::password:
      rc =
          complete(*ctx, [&] { return ssh_userauth_password(session, nullptr, m.secret.c_str()); });
      if (rc == SSH_AUTH_ERROR && passwordChangeRequested(session)) {
        return fail(passwordChangeError());
      }
      break;
    case sshAuthMethod::authKind::keyboardInteractive:
      if (status st = answerKbdint(*ctx, m.secret, rc); !st) return st;
      break;
  }
  if (rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) {
    return fail(stepError("ssh: authentication failed"));
  }
  done = rc == SSH_AUTH_SUCCESS;
  return {};
}

// Answers every prompt of every round with `secret`; `rc` is libssh's last answer,
// SSH_AUTH_DENIED after kMaxKbdintRounds rounds. Fails when a round asks for more
// than kMaxKbdintPrompts answers or a prompt is longer than kMaxKbdintPromptBytes.
status sshSession::rep::answerKbdint(const context& ctx, const std::string& secret, int& rc) {
  const auto kbdint = [this] { return ssh_userauth_kbdint(session, nullptr, nullptr); };
  rc = complete(ctx, kbdint);
  for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
    if (round == kMaxKbdintRounds) {
      rc = SSH_AUTH_DENIED;
      return {};
    }
    const int prompts = ssh_userauth_kbdint_getnprompts(session);
    if (prompts > kMaxKbdintPrompts) {
      return fail(tooMuchAsked(std::to_string(prompts) + " questions at once (it answers " +
                               std::to_string(kMaxKbdintPrompts) + ")"));
    }
    for (int i = 0; i < prompts; ++i) {
      const char* prompt =
          ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), nullptr);
      const std::size_t bytes = prompt ? std::strlen(prompt) : 0;
      if (bytes > kMaxKbdintPromptBytes) {
        return fail(tooMuchAsked("a question of " + std::to_string(bytes) + " bytes (it takes " +
                                 std::to_string(kMaxKbdintPromptBytes) + ")"));
      }
      ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), secret.c_str());
    }
    rc = complete(ctx, kbdint);
  }
  return {};
}

// Runs one non-blocking libssh authentication call until it has an answer: while it
// says "again", waits for the socket and calls it again. Gives SSH_AUTH_ERROR at once
// when libssh has given the exchange up, when the context has ended (its guard shut
// the socket down and signalled the waker) or when the wait itself fails.
// Calls `call`, a step of the opening exchange that libssh runs without blocking, until
// it answers other than `again`; between calls the loop waits for the socket, the waker
// or the end of a slice. A slice that brought nothing asks the socket itself how the
// link stands, so a reset that the wait missed still ends the step.
int sshSession::rep::complete(const context& ctx, const std::function<int()>& call, int again) {
  static_assert(SSH_AUTH_ERROR == SSH_ERROR, "one failure code serves both kinds of step");
  for (;;) {
    const int rc = call();
    if (rc != again) return rc;
    if (failedWhileWaiting(session) || socketGone() || ctx.done()) return SSH_ERROR;
    const bool wantWrite = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    auto w = socketWait::wait(fd, wantWrite, *waker, kOpenWaitSlice);
    if (!w || ctx.done()) return SSH_ERROR;
    const bool quiet = !w->readable && !w->writable && !w->woken;
    if (quiet && witness && witness->ended()) return SSH_ERROR;
  }
}

status sshSession::startSubsystem(const contextPtr& ctx, const std::string& name) {
  rep& m = *impl_;
  m.channel = ssh_channel_new(m.session);
  if (!m.channel) return fail(libsshError(m.session, "ssh: no channel"));
  // Non-blocking for the same reason as the login: the loop waits, not libssh.
  handshakeGuard guard(ctx, m.fd, &*m.waker);
  ssh_set_blocking(m.session, 0);
  status st;
  const auto began = steadyClock::now();
  if (m.complete(*ctx, [&m] { return ssh_channel_open_session(m.channel); }, SSH_AGAIN) !=
      SSH_OK) {
    st = fail(m.stepError("ssh: the session channel was refused"));
  }
  const auto opened = steadyClock::now();
  if (st && m.complete(
                *ctx, [&] { return ssh_channel_request_subsystem(m.channel, name.c_str()); },
                SSH_AGAIN) != SSH_OK) {
    st = fail(m.stepError("ssh: subsystem request failed"));
  }
  ssh_set_blocking(m.session, 1);
  guard.withdraw();
  if (!st) return st;
  m.roundTrip = std::min(opened - began, steadyClock::now() - opened);
  return {};
}

// --- the I/O thread ---

void sshSession::start(roomFunc room, receivedFunc onReceived, closedFunc onClosed) {
  rep& m = *impl_;
  m.room = std::move(room);
  m.onReceived = std::move(onReceived);
  m.onClosed = std::move(onClosed);
  // From here the I/O thread reports how the connection ends; the second descriptor
  // would only keep the connection open after libssh closed its own.
  m.witness.reset();
  ssh_set_counters(m.session, &m.socketCounter, nullptr);
  ssh_set_blocking(m.session, 0);
  m.nextKeepAlive = steadyClock::now() + m.keepAlivePeriod;
  m.window.emplace(m.roundTrip, steadyClock::now());
  try {
    m.io = std::thread([&m] { m.loop(); });
  } catch (const std::system_error& e) {
    error failed("could not start a thread: " + e.code().message());
    m.onClosed(failed);
    mutexLock lock(m.mu);
    m.ended = failed;
  }
}

status sshSession::send(byteBuffer bytes) {
  rep& m = *impl_;
  bool first = false;
  {
    mutexLock lock(m.mu);
    if (m.ended) return fail(*m.ended);
    if (m.stopping) return fail(closedConnectionError());
    first = m.outbox.empty();
    m.outbox.push_back(std::move(bytes));
  }
  // Every pass of the I/O thread writes until the outbox is empty or it waits for
  // the socket or the window, which wake it by themselves: only bytes queued into an
  // empty outbox need the waker (a system call each, and on Windows a round trip
  // through Wine's server).
  if (first) m.waker->signal();
  return {};
}

void sshSession::close() {
  rep& m = *impl_;
  {
    mutexLock lock(m.mu);
    m.stopping = true;
  }
  if (m.waker) m.waker->signal();
  if (m.io.joinable() && m.io.get_id() != std::this_thread::get_id()) m.io.join();
}

void sshSession::rep::loop() {
  std::optional<error> why;
  while (!why) {
    {
      mutexLock lock(mu);
      if (stopping) {
        why = closedConnectionError();
        break;
      }
    }
    const auto readsLeft = drainReads();
    if (!readsLeft) {
      why = readsLeft.error();
      break;
    }
    const auto drained = socketCounter.in_bytes;
    why = pumpWrites();
    if (!why) why = keepAlive();
    if (!why && socketGone()) why = lostConnection(libsshError(session, "disconnected"));
    if (why) break;
    // What libssh holds already is no event on the socket: a drain cut short leaves
    // some, and flushing and the keep-alive read the socket too. Waiting then would
    // stall the download until the keep-alive, since the server waits for our replies.
    if (*readsLeft || socketCounter.in_bytes != drained) continue;
    const bool wantWrite =
        (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0 || waitSocketSpace;
    const auto untilKeepAlive =
        std::chrono::ceil<std::chrono::milliseconds>(nextKeepAlive - steadyClock::now());
    auto w = socketWait::wait(fd, wantWrite, *waker, untilKeepAlive);
    if (!w) why = w.error();
  }
  finish(*why);
}

result<bool> sshSession::rep::drainReads() {
  std::size_t total = 0;
  while (total < kDrainBytes) {
    const auto before = socketCounter.in_bytes;
    const std::span<std::byte> into = room();
    const int n = ssh_channel_read_nonblocking(
        channel, into.data(),
        static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), kDrainBytes)), 0);
    if (n == SSH_ERROR) return fail(lostConnection(libsshError(session, "read failed")));
    if (n > 0) {
      onReceived(static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      if (window->received(static_cast<std::size_t>(n), steadyClock::now())) {
        if (auto failed = grantWindow()) return fail(*failed);
      }
      continue;
    }
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
      return fail(withCause(errorKind::kEndOfStream,
                            "connection lost: the server closed the channel", endOfStreamError()));
    }
    if (!ssh_is_connected(session)) {
      return fail(lostConnection(libsshError(session, "disconnected")));
    }
    // A pass that read nothing may still have moved bytes into libssh's buffers
    // (window adjustments, replies parked by other calls): go on until it did not.
    if (socketCounter.in_bytes == before) return false;
  }
  return true;
}

// libssh has no call that sets the window, but a read of the channel first widens it to
// the count asked for (less what is buffered), and ssh_channel_read_nonblocking asks
// for no more than has arrived. A read of standard error that does not wait asks for
// the whole window without taking any of the subsystem's bytes.
std::optional<error> sshSession::rep::grantWindow() {
  if (!grantScratch)
    grantScratch = std::make_unique_for_overwrite<std::byte[]>(channelWindow::kMaxBytes);
  const int n = ssh_channel_read_timeout(channel, grantScratch.get(),
                                         static_cast<std::uint32_t>(window->size()), 1, 0);
  if (n == SSH_ERROR) return lostConnection(libsshError(session, "read failed"));
  window->granted();
  return std::nullopt;
}

std::optional<error> sshSession::rep::pumpWrites() {
  waitSocketSpace = false;
  bool flushed = false;
  bool asked = false;  // the socket is asked once a pass at most
  for (;;) {
    byteBuffer* front = nullptr;
    {
      mutexLock lock(mu);
      if (outbox.empty()) return std::nullopt;
      front = &outbox.front();  // deque elements stay put while others are appended
    }
    // libssh sends with a blocking send: hand it only what the socket can take now,
    // and nothing while its own buffer still waits, or a stalled server stalls us.
    if (!flushed) {
      const int rc = ssh_blocking_flush(session, 0);
      if (rc == SSH_ERROR || !ssh_is_connected(session)) {
        return lostConnection(libsshError(session, "write failed"));
      }
      if (rc != SSH_OK) return std::nullopt;
      flushed = true;
    } else if ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0) {
      return std::nullopt;  // the loop waits until the socket takes the rest
    }
    const std::size_t window = ssh_channel_window_size(channel);
    if (window == 0) return std::nullopt;  // the window adjustment arrives as a read
    const std::size_t wanted = std::min({front->size() - frontSent, window, kWriteSlice});
    std::size_t space = sendSpace();
    if (space < std::max(wanted + kPacketOverhead, kMinSendSpace) && !asked) {
      sendSpaceAsked = socketSendSpace(fd);
      sentWhenAsked = socketCounter.out_bytes;
      asked = true;
      space = sendSpaceAsked;
    }
    if (space < kMinSendSpace) {
      waitSocketSpace = true;
      return std::nullopt;
    }
    const std::size_t n = std::min(wanted, space - space / 8);
    const int w =
        ssh_channel_write(channel, front->data() + frontSent, static_cast<std::uint32_t>(n));
    if (w == SSH_ERROR) return lostConnection(libsshError(session, "write failed"));
    frontSent += static_cast<std::size_t>(w);
    if (frontSent == front->size()) {
      mutexLock lock(mu);
      outbox.pop_front();
      frontSent = 0;
    } else if (w == 0) {
      return std::nullopt;  // a key re-exchange holds the channel; try after the next read
    }
  }
}

std::optional<error> sshSession::rep::keepAlive() {
  const auto now = steadyClock::now();
  if (now < nextKeepAlive) return std::nullopt;
  // The server answers every keep-alive; two whole periods without a single byte
  // from it after one was sent mean the connection is gone. One period alone could
  // be a busy server.
  if (rxAtKeepAlive && *rxAtKeepAlive == socketCounter.in_bytes) {
    if (++silentPeriods >= kSilentPeriods) {
      return lostConnection("the server did not answer the keep-alive");
    }
  } else {
    silentPeriods = 0;
  }
  // In non-blocking mode every second call only collects the previous answer.
  ssh_send_keepalive(session);
  ssh_send_keepalive(session);
  rxAtKeepAlive = socketCounter.in_bytes;
  nextKeepAlive = now + keepAlivePeriod;
  return std::nullopt;
}

void sshSession::rep::finish(const error& why) {
  {
    mutexLock lock(mu);
    if (!ended) ended = why;
  }
  if (onClosed) onClosed(why);
  // A polite disconnect only when it cannot block on a stalled server.
  if (ssh_is_connected(session) && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) == 0 &&
      socketSendSpace(fd) >= kMinSendSpace) {
    if (channel) ssh_channel_close(channel);
    // libssh closes a socket it failed on by itself, but ssh_disconnect only lets go
    // of one that it was given (SSH_OPTIONS_FD) and never closes it: without our
    // close the connection would stay open until the process ends.
    const bool held = ssh_get_fd(session) == static_cast<socket_t>(fd);
    ssh_disconnect(session);
    channel = nullptr;  // ssh_disconnect freed the session's channels
    if (held) closeSocket(fd);
  } else {
    shutdownSocket(fd);
  }
}

}  // namespace tavik
