// TLS connections against real servers: `openssl s_server` on 127.0.0.1 with
// certificates made per run by tests/servers/certs.py, and the verifier's store
// pointed at the test CA (or at nothing) through SSL_CERT_FILE / SSL_CERT_DIR.
#include "secure/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "net/tcp_conn.h"
#include "net/tcp_conn_testing.h"

extern char** environ;

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct certFiles {
  std::string cert, key, fingerprint;
};

// The per-run certificates: made once, removed when the test program ends.
class testPki {
 public:
  static const testPki& get() {
    static const testPki pki;
    return pki;
  }
  const certFiles& operator[](const std::string& label) const { return certs_.at(label); }
  const std::string& dir() const { return dir_; }
  ~testPki() { fs::remove_all(dir_); }

 private:
  testPki() {
    char tmpl[] = "/tmp/tls_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const fs::path script = fs::path(HELPER_SOURCE_DIR) / "tests" / "servers" / "certs.py";
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + dir_;
    FILE* out = ::popen(cmd.c_str(), "r");
    char line[1024];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::istringstream in(line);
      std::string label;
      certFiles c;
      in >> label >> c.cert >> c.key >> c.fingerprint;
      certs_[label] = c;
    }
    if (out != nullptr) ::pclose(out);
    std::ofstream(dir_ + "/empty.pem").flush();
    fs::create_directory(dir_ + "/empty-dir");
  }
  std::string dir_;
  std::map<std::string, certFiles> certs_;
};

// Makes the test CA the system's trust store, or leaves the store empty.
class trustStore {
 public:
  explicit trustStore(bool withTestCA) {
    const testPki& pki = testPki::get();
    ::setenv("SSL_CERT_FILE", (withTestCA ? pki["ca"].cert : pki.dir() + "/empty.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (pki.dir() + "/empty-dir").c_str(), 1);
  }
  ~trustStore() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
};

// `openssl s_server` on 127.0.0.1 with a port it picks; stopped by pid.
class sServer {
 public:
  sServer(const std::string& certLabel, std::vector<std::string> extra) {
    const certFiles& c = testPki::get()[certLabel];
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert",   c.cert,     "-key",    c.key};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Drains the server's output for as long as it runs, so it never blocks on it.
    std::promise<std::uint16_t> portFound;
    auto port = portFound.get_future();
    drain_ = std::thread([fd = out[0], p = std::move(portFound)]() mutable {
      FILE* in = ::fdopen(fd, "r");
      char line[4096];
      bool found = false;
      while (std::fgets(line, sizeof line, in) != nullptr) {
        unsigned port = 0;
        if (!found && std::sscanf(line, "ACCEPT 127.0.0.1:%u", &port) == 1) {
          p.set_value(static_cast<std::uint16_t>(port));
          found = true;
        }
      }
      if (!found) p.set_value(0);
      std::fclose(in);
    });
    if (port.wait_for(20s) == std::future_status::ready) port_ = port.get();
  }
  ~sServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }
  std::uint16_t port() const { return port_; }
  void pause() { ::kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread drain_;
};

std::unique_ptr<tlsConn> connectTLS(std::uint16_t port, std::shared_ptr<tlsSettings> settings,
                                    tlsSessionUse sessions = {}) {
  auto raw = tcpConn::dial("127.0.0.1", port);
  EXPECT_TRUE(raw.has_value()) << raw.error().text();
  if (!raw) return nullptr;
  // No test may hang on a server that stopped answering.
  (*raw)->setDeadline(steadyClock::now() + 30s);
  return tlsConn::client(std::move(*raw), std::move(settings), std::move(sessions));
}

std::span<const std::byte> bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Reads until `n` bytes arrived or the stream failed.
std::string readSome(conn& c, std::size_t n) {
  std::string got;
  std::byte buf[4096];
  while (got.size() < n) {
    auto r = c.read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  return got;
}

const std::vector<std::string> kVersions[] = {{"-tls1_2"}, {"-tls1_3"}};

TEST(Tls, HandshakeAndDataBothWays) {
  trustStore store(true);
  for (const auto& version : kVersions) {
    SCOPED_TRACE(version[0]);
    sServer server("valid", {"-rev", version[0]});
    ASSERT_NE(server.port(), 0);
    auto holder = std::make_shared<trustHolder>();
    auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, holder));
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->handshakeComplete());
    ASSERT_TRUE(conn->handshake()) << conn->handshake().error().text();
    EXPECT_TRUE(conn->handshakeComplete());
    EXPECT_FALSE(conn->resumed());
    EXPECT_EQ(conn->remoteIP(), "127.0.0.1");
    EXPECT_EQ(conn->remotePort(), server.port());

    ASSERT_TRUE(conn->write(bytes("hello tls\n")));
    EXPECT_EQ(readSome(*conn, 10), "slt olleh\n");
    std::string big(8000, 'a');
    big[0] = 'z';
    ASSERT_TRUE(conn->write(bytes(big + "\n")));
    std::string back = readSome(*conn, big.size() + 1);
    ASSERT_EQ(back.size(), big.size() + 1);
    EXPECT_EQ(back[big.size() - 1], 'z');
    EXPECT_FALSE(holder->get().has_value());
    EXPECT_TRUE(conn->close());
  }
}

TEST(Tls, LaterConnectionsResumeTheSession) {
  trustStore store(true);
  for (const auto& version : kVersions) {
    SCOPED_TRACE(version[0]);
    sServer server("valid", {"-rev", version[0]});
    ASSERT_NE(server.port(), 0);
    auto settings = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
    auto control = connectTLS(server.port(), settings);
    ASSERT_TRUE(control && control->handshake());
    EXPECT_FALSE(control->resumed());
    // Like an FTP control connection: a command and its reply. With TLS 1.3 the
    // reading is what takes in the session ticket.
    ASSERT_TRUE(control->write(bytes("PBSZ 0\n")));
    EXPECT_EQ(readSome(*control, 7), "0 ZSBP\n");
    // s_server serves one connection at a time.
    EXPECT_TRUE(control->close());

    for (int i = 0; i < 3; ++i) {
      auto data = connectTLS(server.port(), settings);
      ASSERT_TRUE(data);
      ASSERT_TRUE(data->handshake()) << data->handshake().error().text();
      EXPECT_TRUE(data->resumed()) << "data connection " << i;
      ASSERT_TRUE(data->write(bytes("abc\n")));
      EXPECT_EQ(readSome(*data, 4), "cba\n");
      EXPECT_TRUE(data->close());
    }

    // Other settings hold other sessions.
    auto other = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
    ASSERT_TRUE(other && other->handshake());
    EXPECT_FALSE(other->resumed());
  }
}

// An FTP data connection must resume the session of its own control connection, not
// the newest of the session's cache, which may be another control connection's.
TEST(Tls, ConnectionsResumeTheSessionOfTheirSlotOnly) {
  trustStore store(true);
  for (const auto& version : kVersions) {
    SCOPED_TRACE(version[0]);
    sServer server("valid", {"-rev", version[0]});
    ASSERT_NE(server.port(), 0);
    auto settings = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
    const auto first = tlsSessionSlot::make(), second = tlsSessionSlot::make();
    for (const auto& slot : {first, second}) {
      auto control = connectTLS(server.port(), settings, {.resume = nullptr, .keep = slot});
      ASSERT_TRUE(control && control->handshake());
      ASSERT_TRUE(control->write(bytes("USER x\n")));
      EXPECT_EQ(readSome(*control, 7), "x RESU\n");
      EXPECT_TRUE(control->close());
      EXPECT_TRUE(slot->holdsSession());
    }
    // The second control connection resumed the first one's session from the cache
    // (TLS 1.2) or got tickets of its own (TLS 1.3): either way it has its own slot.
    const auto empty = tlsSessionSlot::make();
    struct testCase {
      std::shared_ptr<tlsSessionSlot> resume;
      bool resumed;
    };
    for (const testCase& tc :
         {testCase{first, true}, testCase{second, true}, testCase{empty, false}}) {
      auto data = connectTLS(server.port(), settings, {.resume = tc.resume, .keep = nullptr});
      ASSERT_TRUE(data && data->handshake());
      EXPECT_EQ(data->resumed(), tc.resumed);
      EXPECT_TRUE(data->close());
    }
  }
}

// readArrived takes what has come and never waits for more.
TEST(Tls, ReadArrivedNeverWaits) {
  trustStore store(true);
  for (const auto& version : kVersions) {
    SCOPED_TRACE(version[0]);
    sServer server("valid", {"-rev", version[0]});
    ASSERT_NE(server.port(), 0);
    auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
    ASSERT_TRUE(conn);
    std::byte buf[64];
    EXPECT_EQ(conn->readArrived(buf).value_or(99), 0u);  // before the handshake
    ASSERT_TRUE(conn->handshake());
    ASSERT_TRUE(conn->write(bytes("ping\n")));
    EXPECT_EQ(readSome(*conn, 5), "gnip\n");
    // Nothing more is on its way (a TLS 1.3 ticket may be, which is no data).
    EXPECT_EQ(conn->readArrived(buf).value_or(99), 0u);
    ASSERT_TRUE(conn->write(bytes("abc\n")));
    std::string got;
    const auto deadline = steadyClock::now() + 20s;
    while (got.size() < 4 && steadyClock::now() < deadline) {
      result<std::size_t> n = conn->readArrived(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      got.append(reinterpret_cast<const char*>(buf), *n);
      if (*n == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, "cba\n");
  }
}

TEST(Tls, RefusedCertificatesGiveTrustErrorsWithTheirReason) {
  struct testCase {
    std::string leaf;
    bool storeHasCA;
    std::string reason;
  };
  const testCase cases[] = {
      {"wrong_name", true, "the certificate is made for another name"},
      {"expired", true, "the certificate has expired or is not valid yet"},
      {"not_yet_valid", true, "the certificate has expired or is not valid yet"},
      {"client_only", true, "the certificate could not be checked"},
      {"self_signed", true, "self-signed"},
      {"self_signed", false, "self-signed"},
      {"valid", false, "issued by an authority that is not known"},
  };
  const testPki& pki = testPki::get();
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.leaf + (tc.storeHasCA ? " with the CA" : " without the CA"));
    trustStore store(tc.storeHasCA);
    sServer server(tc.leaf, {"-rev"});
    ASSERT_NE(server.port(), 0);
    const std::string& fp = pki[tc.leaf].fingerprint;

    auto holder = std::make_shared<trustHolder>();
    auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, holder));
    ASSERT_TRUE(conn);
    status st = conn->handshake();
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(conn->handshakeComplete());
    ASSERT_EQ(st.error().kind(), errorKind::kTrust) << st.error().text();
    const trustErrorData* d = st.error().findPayload<trustErrorData>();
    EXPECT_EQ(d->fingerprint, fp);
    EXPECT_EQ(d->kind, "tls");
    EXPECT_EQ(d->reason, tc.reason);
    EXPECT_EQ(d->display, "");
    ASSERT_TRUE(holder->get().has_value());
    EXPECT_EQ(holder->get()->findPayload<trustErrorData>()->fingerprint, fp);
    // No application data can follow a refused handshake.
    EXPECT_FALSE(conn->write(bytes("PASS secret\n")).has_value());

    // Accepted by its fingerprint, in any case and with blanks around it.
    std::string upper = fp;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto trusting = std::make_shared<trustHolder>();
    auto ok = connectTLS(server.port(), tlsConfig("127.0.0.1", {" " + upper + "\n"}, trusting));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ok->handshake()) << ok->handshake().error().text();
    ASSERT_TRUE(ok->write(bytes("ok\n")));
    EXPECT_EQ(readSome(*ok, 3), "ko\n");
    EXPECT_FALSE(trusting->get().has_value());
  }
}

TEST(Tls, StoreAcceptsAChainForTheServerName) {
  trustStore store(true);
  struct testCase {
    std::string leaf, serverName;
  };
  // The DNS case is dialled at 127.0.0.1 too; the name check and SNI use the name.
  const testCase cases[] = {{"valid", "127.0.0.1"}, {"wrong_name", "other.invalid"}};
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.serverName);
    sServer server(tc.leaf, {"-rev"});
    auto holder = std::make_shared<trustHolder>();
    holder->set(error("left over"));
    auto conn = connectTLS(server.port(), tlsConfig(tc.serverName, {}, holder));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->handshake()) << conn->handshake().error().text();
    // The holder is only written on a refusal.
    EXPECT_EQ(holder->get()->text(), "left over");
  }
}

TEST(Tls, FingerprintIgnoresTheIntermediatesSent) {
  trustStore store(false);
  const testPki& pki = testPki::get();
  for (bool withChain : {false, true}) {
    std::vector<std::string> args = {"-rev"};
    if (withChain) args.insert(args.end(), {"-cert_chain", pki["ca"].cert});
    sServer server("valid", args);
    auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
    status st = conn->handshake();
    ASSERT_FALSE(st.has_value());
    ASSERT_NE(st.error().findPayload<trustErrorData>(), nullptr) << st.error().text();
    EXPECT_EQ(st.error().findPayload<trustErrorData>()->fingerprint, pki["valid"].fingerprint);
  }
}

TEST(Tls, ReadsToTheEndOfAServersReply) {
  trustStore store(true);
  sServer server("valid", {"-www"});
  auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write(bytes("GET / HTTP/1.0\r\n\r\n")));
  std::string got;
  std::byte buf[4096];
  result<std::size_t> r;
  while ((r = conn->read(buf))) got.append(reinterpret_cast<const char*>(buf), *r);
  EXPECT_EQ(r.error().kind(), errorKind::kEndOfStream) << r.error().text();
  EXPECT_EQ(got.rfind("HTTP/1.0 200 ok", 0), 0u) << got.substr(0, 40);
}

TEST(Tls, ReadDeadlinePassesAndTheConnectionGoesOn) {
  trustStore store(true);
  sServer server("valid", {"-rev"});
  auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
  ASSERT_TRUE(conn && conn->handshake());
  std::byte buf[64];
  conn->setReadDeadline(steadyClock::now() + 100ms);
  auto r = conn->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kTimeout);
  conn->setReadDeadline(std::nullopt);
  ASSERT_TRUE(conn->write(bytes("again\n")));
  EXPECT_EQ(readSome(*conn, 6), "niaga\n");
}

TEST(Tls, HandshakeWithAServerThatSpeaksNoTLSFails) {
  trustStore store(true);
  // A listener that greets like an FTP server and then waits.
  nettest::listener listener;
  ASSERT_TRUE(listener.ok());
  std::thread peer([&listener] {
    for (int i = 0; i < 2; ++i) {
      netsys::socketHandle s = listener.accept();
      netsys::sendSome(s.get(), bytes("220 plain FTP here, nothing else\r\n"));
      if (i == 1) netsys::shutdownSend(s.get());
      std::byte sink[4096];
      while (netsys::receiveSome(s.get(), sink) > 0) {
      }
    }
  });
  auto holder = std::make_shared<trustHolder>();
  for (int i = 0; i < 2; ++i) {
    auto conn = connectTLS(listener.port(), tlsConfig("127.0.0.1", {}, holder));
    ASSERT_TRUE(conn);
    conn->setDeadline(steadyClock::now() + 10s);
    status st = conn->handshake();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().kind(), errorKind::kTrust) << st.error().text();
    EXPECT_NE(st.error().kind(), errorKind::kTimeout) << st.error().text();
    // The outcome stays.
    EXPECT_EQ(conn->handshake().error().text(), st.error().text());
    conn->close();
  }
  EXPECT_FALSE(holder->get().has_value());
  peer.join();
}

TEST(Tls, CloseIsBoundedWhenTheServerNeverAnswers) {
  trustStore store(true);
  sServer server("valid", {"-rev"});
  auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
  ASSERT_TRUE(conn && conn->handshake());
  ASSERT_TRUE(conn->write(bytes("x\n")));
  EXPECT_EQ(readSome(*conn, 2), "x\n");
  server.pause();
  const auto start = steadyClock::now();
  EXPECT_TRUE(conn->close());
  // 3 seconds for close_notify to leave, 3 for the answer; generous for slow machines.
  EXPECT_LT(steadyClock::now() - start, 20s);
  EXPECT_EQ(conn->close().error().kind(), errorKind::kClosedConnection);
  std::byte buf[4];
  EXPECT_EQ(conn->read(buf).error().kind(), errorKind::kClosedConnection);
}

TEST(Tls, CloseFromAnotherThreadEndsABlockedRead) {
  trustStore store(true);
  sServer server("valid", {"-rev"});
  auto conn = connectTLS(server.port(), tlsConfig("127.0.0.1", {}, nullptr));
  ASSERT_TRUE(conn && conn->handshake());
  auto reading = std::async(std::launch::async, [&] {
    std::byte buf[64];
    return conn->read(buf);
  });
  ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  const auto start = steadyClock::now();
  EXPECT_TRUE(conn->close());
  auto r = reading.get();
  // A read that is ended by close() does not wait for the close_notify bound (3 s):
  // only the clock tells the two apart, so the bound itself is the line, not a guess
  // at how fast the machine answers.
  EXPECT_LT(steadyClock::now() - start, 3s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), errorKind::kClosedConnection) << r.error().text();
  EXPECT_EQ(conn->write(bytes("x")).error().kind(), errorKind::kClosedConnection);
}

// A TCP relay between the client and a server that, once armed, passes on only the
// first `keep` bytes of what the server sends next and then closes both sides
// without close_notify: a connection cut inside a record, or after one.
class cuttingRelay {
 public:
  cuttingRelay(std::uint16_t serverPort, std::size_t keep) : keep_(keep) {
    thread_ = std::thread([this, serverPort] { run(serverPort); });
  }
  ~cuttingRelay() {
    listener_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // From now on, what the client sends ends the server's stream after `keep` bytes.
  void arm() { armed_ = true; }

 private:
  void run(std::uint16_t serverPort) {
    const netsys::socketHandle client = listener_.accept();
    if (!client.valid()) return;
    auto server = tcpConn::dial("127.0.0.1", serverPort);
    if (!server) return;
    bool cutting = false;
    for (;;) {
      pollfd fds[2] = {{client.get(), POLLIN, 0},
                       {static_cast<int>((*server)->nativeHandle()), POLLIN, 0}};
      if (::poll(fds, 2, 30000) <= 0) break;
      std::byte buf[65536];
      if (fds[0].revents != 0) {
        const std::int64_t n = netsys::receiveSome(client.get(), buf);
        if (n <= 0) break;
        cutting = armed_.load();
        (void)(*server)->write(std::span(buf, static_cast<std::size_t>(n)));
      }
      if (fds[1].revents != 0) {
        if (cutting) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto n = (*server)->read(buf);
        if (!n) break;
        const std::size_t pass = cutting ? std::min(keep_, *n) : *n;
        netsys::sendSome(client.get(), std::span(buf, pass));
        if (cutting) break;
      }
    }
  }

  nettest::listener listener_;
  std::size_t keep_;
  std::atomic<bool> armed_{false};
  std::thread thread_;
};

TEST(Tls, ServerClosingWithoutCloseNotifyIsTheEndOnlyBetweenRecords) {
  trustStore store(true);
  // s_server -rev answers "abc\n" with one record: 5 bytes of header and 4 of text
  // plus the cipher's overhead.
  struct testCase {
    std::size_t keep;
    errorKind want;
    std::string data;
  };
  const testCase cases[] = {
      {std::numeric_limits<std::size_t>::max(), errorKind::kEndOfStream, "cba\n"},
      {3, errorKind::kUnexpectedEndOfStream, ""},
      {12, errorKind::kUnexpectedEndOfStream, ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.keep);
    sServer server("valid", {"-rev", "-tls1_3"});
    cuttingRelay relay(server.port(), tc.keep);
    auto conn = connectTLS(relay.port(), tlsConfig("127.0.0.1", {}, nullptr));
    ASSERT_TRUE(conn && conn->handshake());
    ASSERT_TRUE(conn->write(bytes("x\n")));
    EXPECT_EQ(readSome(*conn, 2), "x\n");
    relay.arm();
    ASSERT_TRUE(conn->write(bytes("abc\n")));
    std::string got;
    std::byte buf[256];
    result<std::size_t> r;
    while ((r = conn->read(buf))) got.append(reinterpret_cast<const char*>(buf), *r);
    EXPECT_EQ(got, tc.data);
    EXPECT_EQ(r.error().kind(), tc.want) << r.error().text();
  }
}

// vsftpd with require_ssl_reuse=YES, run by tests/servers/ftpds.py: the launcher
// prints "<port> <fingerprint>" and stops the daemon when its standard input ends.
class vsftpdServer {
 public:
  vsftpdServer() {
    const fs::path tests = fs::path(HELPER_SOURCE_DIR) / "tests";
    const std::string script =
        "import sys\n"
        "from servers.ftpds import Vsftpd, Unavailable\n"
        "try:\n"
        "    s = Vsftpd('explicit').start()\n"
        "except Unavailable as e:\n"
        "    print('unavailable', e, flush=True); sys.exit(0)\n"
        "print(s.port, s.fingerprint, flush=True)\n"
        "sys.stdin.read()\n"
        "s.stop()\n";
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string pythonPath = "PYTHONPATH=" + tests.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(pythonPath.data());
    env.push_back(nullptr);
    std::string a0 = "/usr/bin/python3", a1 = "-c";
    std::string a2 = script;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* o = ::fdopen(out[0], "r");
    char line[512] = {};
    if (o != nullptr && std::fgets(line, sizeof line, o) != nullptr) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first == "unavailable") {
        unavailable_ = line;
      } else {
        port_ = static_cast<std::uint16_t>(std::stoi(first));
        words >> fingerprint_;
      }
    }
    if (o != nullptr) std::fclose(o);
  }
  ~vsftpdServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& unavailable() const { return unavailable_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::string fingerprint_, unavailable_;
};

// Just enough FTP to reach a data connection: sends a command, reads its reply.
class ftpTalk {
 public:
  explicit ftpTalk(conn* c) : c_(c) {}
  void use(conn* c) { c_ = c; }
  std::string reply() {
    for (;;) {
      const std::size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == ' ') return line;
        continue;
      }
      std::byte chunk[1024];
      auto n = c_->read(chunk);
      if (!n) return "read failed: " + n.error().text();
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }
  std::string command(const std::string& cmd) {
    if (auto st = c_->write(bytes(cmd + "\r\n")); !st) return "write failed: " + st.error().text();
    return reply();
  }

 private:
  conn* c_;
  std::string buf_;
};

std::uint16_t pasvPort(const std::string& reply) {
  unsigned h[4], p1 = 0, p2 = 0;
  const std::size_t open = reply.find('(');
  if (open == std::string::npos) return 0;
  std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &p1, &p2);
  return static_cast<std::uint16_t>(p1 * 256 + p2);
}

TEST(TlsFtps, DataConnectionsResumeTheControlSessionWithVsftpd) {
  trustStore store(false);
  vsftpdServer server;
  if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
  ASSERT_NE(server.port(), 0);
  auto settings = tlsConfig("127.0.0.1", {server.fingerprint()}, std::make_shared<trustHolder>());

  auto raw = tcpConn::dial("127.0.0.1", server.port());
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  (*raw)->setDeadline(steadyClock::now() + 30s);
  ftpTalk talk(raw->get());
  ASSERT_EQ(talk.reply().substr(0, 3), "220");
  ASSERT_EQ(talk.command("AUTH TLS").substr(0, 3), "234");
  std::unique_ptr<tlsConn> control = tlsConn::client(std::move(*raw), settings);
  talk.use(control.get());
  ASSERT_EQ(talk.command("USER anonymous").substr(0, 3), "230");
  ASSERT_EQ(talk.command("PBSZ 0").substr(0, 3), "200");
  ASSERT_EQ(talk.command("PROT P").substr(0, 3), "200");

  // Twice with the session of these settings, then once with settings that hold no
  // session: vsftpd must refuse that one, or the first two prove nothing.
  struct testCase {
    std::shared_ptr<tlsSettings> settings;
    bool resumes;
  };
  const testCase cases[] = {
      {settings, true},
      {settings, true},
      {tlsConfig("127.0.0.1", {server.fingerprint()}, nullptr), false},
  };
  for (const testCase& tc : cases) {
    const std::string pasv = talk.command("PASV");
    ASSERT_EQ(pasv.substr(0, 3), "227") << pasv;
    auto dataRaw = tcpConn::dial("127.0.0.1", pasvPort(pasv));
    ASSERT_TRUE(dataRaw.has_value()) << dataRaw.error().text();
    (*dataRaw)->setDeadline(steadyClock::now() + 30s);
    auto data = tlsConn::client(std::move(*dataRaw), tc.settings);
    ASSERT_TRUE(control->write(bytes("LIST\r\n")));
    status hs = data->handshake();
    // Without a session, vsftpd may end the data connection during the handshake.
    if (tc.resumes) {
      ASSERT_TRUE(hs.has_value()) << hs.error().text();
    }
    EXPECT_EQ(hs.has_value() && data->resumed(), tc.resumes);
    const std::string opened = talk.reply();
    std::string listing;
    std::byte chunk[4096];
    result<std::size_t> n;
    while ((n = data->read(chunk))) listing.append(reinterpret_cast<const char*>(chunk), *n);
    data->close();
    if (tc.resumes) {
      EXPECT_EQ(opened.substr(0, 3), "150") << opened;
      EXPECT_EQ(n.error().kind(), errorKind::kEndOfStream) << n.error().text();
      EXPECT_NE(listing.find("pub"), std::string::npos) << listing;
      const std::string done = talk.reply();
      EXPECT_EQ(done.substr(0, 3), "226") << done;
    } else {
      const std::string refused = opened.substr(0, 3) == "150" ? talk.reply() : opened;
      EXPECT_EQ(refused.substr(0, 3), "522") << refused;
    }
  }
  talk.command("QUIT");
  control->close();
}

}  // namespace
}  // namespace tavik
