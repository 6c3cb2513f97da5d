// The FTP client against a real pyftpdlib server (tests/servers/pyftpd.py), started
// per test on a free loopback port and killed by pid.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ftp/ftp_client.h"
#include "net/tcp_conn.h"
#include "secure/tls.h"
#include "secure/trust.h"

// posix_spawn takes the child's environment explicitly; passing this one lets the server run with
// the same variables as the test.
extern char** environ;

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HELPER_SOURCE_DIR has to be defined by the build; the server scripts run straight from the
// source tree.
const fs::path kServerScript = fs::path(HELPER_SOURCE_DIR) / "tests" / "servers" / "pyftpd.py";
const fs::path kFaultScript = fs::path(HELPER_SOURCE_DIR) / "tests" / "servers" / "fault_ftpd.py";

// Binary mode keeps the bytes exact for comparisons with uploaded data. A file that can't be
// opened reads as an empty string, just as an empty file does.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A log that doesn't exist yet gives an empty vector. A last line without a newline is returned
// too.
std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// A folder of its own per test, removed at the end.
class tempDir {
 public:
  tempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer and not
    // a literal. path_ copies the result before tmpl goes out of scope.
    std::string tmpl = (fs::temp_directory_path() / "ftpclient-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~tempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One pyftpd.py process (or another server script that reports its port the same
// way); the destructor kills it by pid.
class pyftpd {
 public:
  // Blocks until the child has printed its first line or closed its output. It doesn't throw when
  // the pipe or the spawn fails: port() then stays 0, which the tests check.
  explicit pyftpd(std::vector<std::string> args, const fs::path& script = kServerScript) {
    args.insert(args.begin(), {"/usr/bin/python3", script.string()});
    // argv points into the strings held by args, so args must not change from here until the
    // spawn. The null pointer at the end is what marks the end of the list for the child.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they were added: the write end first becomes the child's
    // stdout, then both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end. Otherwise a child that dies without printing
    // would leave the read below waiting for an end of file that never comes.
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // Read one byte at a time up to the newline, which also ends cleanly on end of file if the
    // script fails early.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // "PORT 2121" leaves "2121" after the five characters are cut off, so port_ becomes 2121. A
    // different first line leaves it at 0.
    if (line.starts_with("PORT ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~pyftpd() {
    // The check matters beyond tidiness: kill with -1 would signal every process the user may
    // signal. waitpid then reaps the child so that no zombie stays behind while the test binary
    // runs on.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Zero means that the server never reported a port.
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Passes everything to the TCP connection and keeps a register of the live ones, so
// a test can close them all from another thread, as the backend's dialer does.
class dialRegister : public std::enable_shared_from_this<dialRegister> {
 public:
  // A connection shares ownership of its register, so the register outlives it even after a test
  // has put a new one in dialer_.
  class tracked : public conn {
   public:
    tracked(std::unique_ptr<conn> inner, std::shared_ptr<dialRegister> reg)
        : inner_(std::move(inner)), reg_(std::move(reg)) {}
    // Leaves the register under the lock before inner_ is destroyed. closeAll holds the same lock
    // while it closes, so it can't reach a connection that is half gone. The lock is released at
    // the end of this body, before reg_ lets go of the mutex.
    ~tracked() override {
      std::lock_guard lock(reg_->mu_);
      reg_->live_.erase(this);
    }
    result<std::size_t> read(std::span<std::byte> buf) override { return inner_->read(buf); }
    result<std::size_t> readArrived(std::span<std::byte> buf) override {
      return inner_->readArrived(buf);
    }
    status write(std::span<const std::byte> data) override { return inner_->write(data); }
    void setReadDeadline(std::optional<steadyClock::time_point> at) override {
      inner_->setReadDeadline(at);
    }
    void setWriteDeadline(std::optional<steadyClock::time_point> at) override {
      inner_->setWriteDeadline(at);
    }
    status closeWrite() override { return inner_->closeWrite(); }
    // Closing doesn't take the connection off the register; only destruction does. It must not
    // lock mu_, because closeAll calls it with that mutex held.
    status close() override { return inner_->close(); }
    std::string remoteIP() const override { return inner_->remoteIP(); }
    std::uint16_t remotePort() const override { return inner_->remotePort(); }

   private:
    std::unique_ptr<conn> inner_;
    std::shared_ptr<dialRegister> reg_;
  };

  // Data connections (and with implicit TLS every connection) come back as TLS.
  dialFunc func(ftpTLSMode mode, std::shared_ptr<tlsSettings> tls) {
    // The closure holds the register by shared pointer, so a client can go on dialing after the
    // fixture has dropped its own reference.
    return [self = shared_from_this(), mode, tls](
               const std::string& host, std::uint16_t port) -> result<std::unique_ptr<conn>> {
      // A dial that fails is returned as it is and leaves no trace: it is neither counted nor
      // listed in hosts_.
      auto tcp = tcpConn::dial(host, port);
      if (!tcp) return fail(tcp.error());
      auto conn = std::make_unique<tracked>(std::move(*tcp), self);
      int n;
      {
        // Registration comes before the TLS wrapping below, so the register holds the TCP layer
        // and closeAll cuts the socket under a TLS session.
        std::lock_guard lock(self->mu_);
        self->live_.insert(conn.get());
        self->hosts_.push_back(host);
        n = self->calls_++;
      }
      // With explicit TLS the first dial, n = 0, is the control connection, which must start in
      // plain text because AUTH TLS upgrades it later. Dials 1, 2 and so on are data connections
      // and are wrapped here. With implicit TLS even dial 0 is wrapped.
      if (mode == ftpTLSMode::implicitTLS || (mode == ftpTLSMode::explicitTLS && n > 0)) {
        return std::unique_ptr<tavik::conn>(tlsConn::client(std::move(conn), tls));
      }
      return std::unique_ptr<tavik::conn>(std::move(conn));
    };
  }

  // Close results are dropped, since a connection may be closed already. Holding the lock
  // throughout keeps the pointers valid during the loop.
  void closeAll() {
    std::lock_guard lock(mu_);
    for (conn* c : live_) (void)c->close();
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<std::string> hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  // Pointers without ownership; an entry is valid because the destructor of tracked erases it.
  std::set<conn*> live_;
  // The hosts of successful dials in order, kept after the connections are gone.
  std::vector<std::string> hosts_;
  // Never reset, so a register serves one explicit TLS session. A second control connection
  // through it would be dial 1 and start TLS before the greeting. Tests that connect repeatedly in
  // that mode make a new register for each round.
  int calls_ = 0;
};

// A throw-away certificate for 127.0.0.1 and its fingerprint.
struct testCert {
  fs::path cert, key;
  std::string fingerprint;
};

// Runs the openssl command line tool, then reads the certificate back to hash it. A failure at any
// step returns an empty fingerprint instead of throwing, so callers can assert on that. The key is
// written without a passphrase, so the server can load it unattended.
testCert makeCert(const fs::path& dir) {
  testCert c{dir / "cert.pem", dir / "key.pem", ""};
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + c.key.string() +
                    " -out " + c.cert.string() +
                    " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                    ">/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return c;
  FILE* f = std::fopen(c.cert.c_str(), "r");
  if (f == nullptr) return c;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) return c;
  // A null pointer asks i2d_X509 to allocate the buffer itself, which is why it is released with
  // OPENSSL_free below. A negative length means that the encoding failed.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  if (len > 0) {
    // The hash covers the DER encoding, not the PEM text, and has to have the same form as the
    // fingerprints that tlsConfig accepts and trustErrorData reports.
    c.fingerprint = sha256Hex(std::as_bytes(std::span(der, static_cast<std::size_t>(len))));
  }
  OPENSSL_free(der);
  X509_free(x);
  return c;
}

// Reads a data connection to its end.
result<std::string> readAll(conn& conn) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = conn.read(buf);
    // The end of the data arrives as an error of its own kind and is turned into success here.
    // Another error discards what was read so far.
    if (!n) {
      if (n.error().kind() == errorKind::kEndOfStream) return out;
      return fail(n.error());
    }
    // A read may fill only part of the buffer, so just the first *n bytes count.
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Stores `data` as an upload does: STOR, writes of 256 KiB, then the finish.
status storeString(ftpClient& c, const std::string& path, std::string_view data) {
  auto storage = c.store(path);
  if (!storage) return fail(storage.error());
  // Empty data skips the loop, leaving STOR and finish to create an empty file. The 3 MiB + 17
  // byte upload in StoreAndEmptyStore makes twelve full pieces and one of 17 bytes.
  for (std::size_t at = 0; at < data.size(); at += 256 * 1024) {
    const std::string_view piece = data.substr(at, 256 * 1024);
    // After a failed write there is no finish; the write error is the one returned, and the
    // transfer object is destroyed on the way out.
    if (auto st = (*storage)->write(std::as_bytes(std::span(piece))); !st) return st;
  }
  return (*storage)->finish();
}

// Returns 0 for an error that carries no server reply, such as a timeout or a local parse failure,
// so a test can tell those from a refusal.
int replyCode(const error& e) {
  auto* p = e.findPayload<ftpReplyData>();
  return p ? p->code : 0;
}

class FtpClientTest : public ::testing::Test {
 protected:
  // The sizes matter to later checks: "hello" is 5 bytes and the digits are 10. The log is only
  // named here; the server is told to write it.
  void SetUp() override {
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "sub");
    writeFile(root_ / "a.txt", "hello");
    writeFile(root_ / "name with spaces.txt", "0123456789");
    log_ = dir_.path() / "commands.log";
  }

  // Starts a server with `extra` options and logs in a client.
  std::unique_ptr<ftpClient> start(std::vector<std::string> extra = {}, ftpSettings settings = {}) {
    std::vector<std::string> args = {"--root", root_.string(), "--log", log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new server is up before the assignment destroys the old one, so a second start() in a
    // test also kills the first server.
    server_ = std::make_unique<pyftpd>(args);
    // EXPECT and ADD_FAILURE are used because the ASSERT macros return nothing and can't appear in
    // a function with a result. Callers get a null pointer and assert on it.
    EXPECT_NE(server_->port(), 0) << "pyftpd.py did not start";
    auto c = connect(std::move(settings));
    if (!c) {
      ADD_FAILURE() << "connect: " << c.error().text();
      return nullptr;
    }
    if (auto st = (*c)->login("user", "pass"); !st) {
      ADD_FAILURE() << "login: " << st.error().text();
      return nullptr;
    }
    return std::move(*c);
  }

  result<std::unique_ptr<ftpClient>> connect(ftpSettings settings) {
    // A dial function set by the test is kept. The TLS mode and configuration are read here,
    // before the settings are moved into the client.
    if (!settings.dial) settings.dial = dialer_->func(settings.tls, settings.tlsConfig);
    return ftpClient::connect("127.0.0.1", server_->port(), std::move(settings));
  }

  std::vector<std::string> commands() { return readLines(log_); }

  // Members are destroyed in reverse order, so dir_ stands first: the server is killed before the
  // folder it serves and logs to is removed.
  tempDir dir_;
  fs::path root_, log_;
  std::unique_ptr<pyftpd> server_;
  std::shared_ptr<dialRegister> dialer_ = std::make_shared<dialRegister>();
};

// If a name occurs twice, the later entry wins.
std::map<std::string, ftpEntry> byName(const std::vector<ftpEntry>& entries) {
  std::map<std::string, ftpEntry> out;
  for (const auto& e : entries) out[e.name] = e;
  return out;
}

// Checks for the known names instead of an exact count, since a listing may also contain "." and
// "..". A failed ASSERT leaves only this helper; the calling test goes on.
void expectRootListing(const ftpListing& l) {
  ASSERT_FALSE(l.err) << l.err->text();
  auto m = byName(l.entries);
  ASSERT_TRUE(m.contains("a.txt") && m.contains("sub") && m.contains("name with spaces.txt"))
      << l.entries.size() << " entries";
  EXPECT_EQ(m["a.txt"].type, ftpEntryType::file);
  EXPECT_EQ(m["a.txt"].size, 5);
  EXPECT_EQ(m["name with spaces.txt"].size, 10);
  EXPECT_EQ(m["sub"].type, ftpEntryType::folder);
  // Written a moment ago: the listed time is within a day of now (LIST keeps minutes).
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  ASSERT_TRUE(m["a.txt"].timeMs);
  EXPECT_LT(std::abs(*m["a.txt"].timeMs - now), 24 * 3600 * 1000);
}

TEST_F(FtpClientTest, LoginReadsFeaturesAndHome) {
  auto c = start();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->mlstCapable());
  EXPECT_TRUE(c->hasFeature("UTF8"));
  EXPECT_TRUE(c->hasFeature("SIZE"));
  auto home = c->pwd();
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, "/");
  auto sent = commands();
  // The whole log is compared, so an extra or reordered login command fails the test just as a
  // missing one does. The server masks the password in its log.
  std::vector<std::string> want = {"USER user", "PASS ******",  "FEAT",
                                   "TYPE I",    "OPTS UTF8 ON", "PWD"};
  EXPECT_EQ(sent, want);
}

TEST_F(FtpClientTest, RefusedPasswordIsAReplyError) {
  // start() isn't used because it would record the refused login as a test failure.
  server_ = std::make_unique<pyftpd>(std::vector<std::string>{"--root", root_.string()});
  auto c = connect({});
  ASSERT_TRUE(c) << c.error().text();
  auto st = (*c)->login("user", "wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(replyCode(st.error()), 530);
}

TEST_F(FtpClientTest, ListsWithMLSDAndWithLIST) {
  for (bool mlst : {true, false}) {
    SCOPED_TRACE(mlst ? "MLSD" : "LIST");
    auto c = start(mlst ? std::vector<std::string>{} : std::vector<std::string>{"--no-mlst"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mlstCapable(), mlst);
    expectRootListing(c->list(""));
    expectRootListing(c->list("/"));
    auto sub = c->list("/sub");
    EXPECT_FALSE(sub.err);
    for (const auto& e : sub.entries) EXPECT_TRUE(e.name == "." || e.name == "..") << e.name;
    // pyftpdlib refuses MLSD of a missing folder with 501, LIST with 550.
    auto missing = c->list("/nope");
    ASSERT_TRUE(missing.err);
    EXPECT_EQ(replyCode(*missing.err), mlst ? 501 : 550);
    // The session goes on after a refused listing.
    EXPECT_TRUE(c->cmd(200, "NOOP"));
    // The match is on the whole line: a bare verb shows that an empty path sends no argument,
    // which "MLSD /sub" would not satisfy.
    auto sent = commands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), mlst ? "MLSD" : "LIST"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), mlst ? "MLSD /sub" : "LIST /sub"), sent.end());
    // The client goes first, then the server, then its log, so the second round looks only at
    // commands of its own.
    c.reset();
    server_.reset();
    fs::remove(log_);
  }
}

TEST_F(FtpClientTest, FileAndFolderCommands) {
  auto c = start();
  ASSERT_TRUE(c);
  auto e = c->mlst("/a.txt");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->type, ftpEntryType::file);
  EXPECT_EQ(e->size, 5);
  auto d = c->mlst("/sub");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->type, ftpEntryType::folder);
  EXPECT_EQ(replyCode(c->mlst("/nope").error()), 550);

  auto size = c->size("/name with spaces.txt");
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, 10);
  EXPECT_EQ(replyCode(c->size("/nope").error()), 550);

  EXPECT_TRUE(c->cmd(257, "MKD /new"));
  EXPECT_TRUE(fs::is_directory(root_ / "new"));
  EXPECT_EQ(replyCode(c->cmd(257, "MKD /new").error()), 550);
  EXPECT_TRUE(c->cmd(250, "CWD /new"));
  EXPECT_EQ(c->pwd().value_or(""), "/new");
  EXPECT_EQ(replyCode(c->cmd(250, "CWD /nope").error()), 550);
  // The steps build on each other: /new must exist for the move, the second rename fails because
  // a.txt has gone, and b.txt must be deleted before RMD can remove the folder.
  EXPECT_TRUE(c->rename("/a.txt", "/new/b.txt"));
  EXPECT_TRUE(fs::exists(root_ / "new" / "b.txt"));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(replyCode(c->rename("/a.txt", "/c.txt").error()), 550);
  EXPECT_TRUE(c->cmd(250, "DELE /new/b.txt"));
  EXPECT_TRUE(c->cmd(250, "RMD /new"));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(replyCode(c->cmd(250, "RMD /new").error()), 550);
  EXPECT_TRUE(c->cmd(200, "NOOP"));
  // A failed RNFR sends no RNTO.
  auto sent = commands();
  // Two renames were tried, and only the first got past RNFR, hence one RNTO.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& s) { return s.starts_with("RNTO"); }),
            1);
}

TEST_F(FtpClientTest, RetrieveFromStartAndFromOffset) {
  auto c = start();
  ASSERT_TRUE(c);
  // Offset 4 of the ten digits leaves "456789". Offset 10 equals the file size and is still a
  // valid request, giving no data and a successful finish.
  for (auto [offset, want] :
       {std::pair<std::int64_t, std::string>{0, "0123456789"}, {4, "456789"}, {10, ""}}) {
    SCOPED_TRACE(offset);
    auto r = c->retrieve("/name with spaces.txt", offset);
    ASSERT_TRUE(r) << r.error().text();
    auto got = readAll((*r)->data());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
    EXPECT_TRUE((*r)->finish());
    EXPECT_TRUE((*r)->finish());  // the same outcome again
  }
  auto sent = commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "REST 4"), 1);
  // The offsets 4 and 10 account for the two.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& s) { return s.starts_with("REST"); }),
            2);  // none for offset 0
  auto missing = c->retrieve("/nope", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(replyCode(missing.error()), 550);
  EXPECT_TRUE(c->cmd(200, "NOOP"));
}

TEST_F(FtpClientTest, RetrieveRefusals) {
  auto c = start({"--no-rest"});
  ASSERT_TRUE(c);
  auto r = c->retrieve("/a.txt", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(replyCode(r.error()), 502);
  // The session is fine; the whole file can still come.
  auto whole = c->retrieve("/a.txt", 0);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(readAll((*whole)->data()).value_or("?"), "hello");
  EXPECT_TRUE((*whole)->finish());
  // A negative offset is refused whatever the server supports.
  EXPECT_FALSE(c->retrieve("/a.txt", -1));
}

TEST_F(FtpClientTest, StoreAndEmptyStore) {
  auto c = start();
  ASSERT_TRUE(c);
  // The extra 17 bytes keep the size from being a multiple of the 256 KiB piece, so the last write
  // is a short one.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks every 4093 bytes: offsets 0, 4093 and 8186 get a, l and w. As 4093 doesn't divide 256
  // KiB, the marks sit at different places in neighbouring pieces, and a lost or swapped piece
  // shows in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"big.bin", big},
                                   {"empty.bin", ""},
                                   {"a.txt", "replaced"}}) {
    SCOPED_TRACE(name);
    auto st = storeString(*c, "/" + name, data);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(readFile(root_ / name), data);
  }
}

TEST_F(FtpClientTest, StoreFailures) {
  auto c = start({"--stor-reply", "553"});
  ASSERT_TRUE(c);
  // storeString passes on the refusal whether it shows up in store, write or finish, so the test
  // doesn't depend on which.
  auto st = storeString(*c, "/x.bin", "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(replyCode(st.error()), 553);
  EXPECT_FALSE(fs::exists(root_ / "x.bin"));

  // A transfer that has finished takes no more data, and finishes once.
  c = start();
  ASSERT_TRUE(c);
  auto storage = c->store("/y.bin");
  ASSERT_TRUE(storage) << storage.error().text();
  // The explicit length leaves out the terminating zero of the literal, which a span over the
  // array would include.
  ASSERT_TRUE((*storage)->write(std::as_bytes(std::span("yyy", 3))));
  ASSERT_TRUE((*storage)->finish());
  EXPECT_FALSE((*storage)->write(std::as_bytes(std::span("zz", 2))));
  EXPECT_TRUE((*storage)->finish());
  // Also shows that the refused "zz" never reached the file.
  EXPECT_EQ(readFile(root_ / "y.bin"), "yyy");
  EXPECT_TRUE(c->cmd(200, "NOOP"));
}

TEST_F(FtpClientTest, PassiveModeAfterRefusedEPSVIgnoresThePASVAddress) {
  // The server names a documentation address in PASV: connecting there would fail.
  auto c = start({"--no-epsv", "--pasv-address", "192.0.2.1"});
  ASSERT_TRUE(c);
  expectRootListing(c->list(""));
  auto r = c->retrieve("/a.txt", 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll((*r)->data()).value_or("?"), "hello");
  EXPECT_TRUE((*r)->finish());
  auto sent = commands();
  // Two data connections but one EPSV: the client remembers the refusal and goes straight to PASV
  // for the second.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "EPSV"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PASV"), 2);
  // The register saw the control connection and both data connections, and the address from the
  // PASV reply is in none of them.
  for (const auto& h : dialer_->hosts()) EXPECT_EQ(h, "127.0.0.1");
}

TEST_F(FtpClientTest, PASVOnlyWhenEPSVIsDisabled) {
  ftpSettings s;
  s.disableEPSV = true;
  auto c = start({}, std::move(s));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->list("").err);
  auto sent = commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "EPSV"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PASV"), 1);
}

TEST_F(FtpClientTest, PRETGoesBeforeThePassiveCommand) {
  auto c = start({"--pret"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->hasFeature("PRET"));
  EXPECT_FALSE(c->list("/sub").err);
  auto sent = commands();
  // find returns the first match in the log, so comparing the iterators compares when the commands
  // were received.
  auto pret = std::find(sent.begin(), sent.end(), "PRET MLSD /sub");
  auto epsv = std::find(sent.begin(), sent.end(), "EPSV");
  ASSERT_NE(pret, sent.end());
  EXPECT_LT(pret, epsv);
}

TEST_F(FtpClientTest, CommandsWithCROrLFAreNeverSent) {
  auto c = start();
  ASSERT_TRUE(c);
  // The count taken here must not change. For the transfers and the listing this means that no
  // passive command goes out either before the path is refused.
  auto before = commands().size();
  std::vector<error> errors;
  auto collect = [&](const status& st) {
    if (!st) errors.push_back(st.error());
  };
  // Sent as it is, this would reach the server as two commands and delete a.txt, whose survival is
  // checked at the end.
  collect(c->cmd(250, "CWD /a\r\nDELE /a.txt"));
  collect(c->cmd(257, "MKD x\n"));
  // The bad character is in the second name only. With the log unchanged, both names must be
  // checked before RNFR goes out, or the server would be left waiting for an RNTO.
  collect(c->rename("/a.txt", "/b\r.txt"));
  collect(c->rename("/a\n.txt", "/b.txt"));
  if (auto st = c->store("/x\ny"); !st) errors.push_back(st.error());
  if (auto r = c->retrieve("/a\r\n.txt", 0); !r) errors.push_back(r.error());
  if (auto l = c->list("/sub\n"); l.err) errors.push_back(*l.err);
  if (auto s = c->size("/a\n"); !s) errors.push_back(s.error());
  ASSERT_EQ(errors.size(), 8u);
  for (const auto& e : errors) EXPECT_EQ(e.text(), "command contains CR or LF");
  EXPECT_EQ(commands().size(), before);
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(c->cmd(200, "NOOP"));  // the session is still usable
}

TEST_F(FtpClientTest, PWDWithoutQuotesFails) {
  auto c = start({"--pwd-unquoted"});
  ASSERT_TRUE(c);
  auto home = c->pwd();
  ASSERT_FALSE(home);
  // The server did answer, but no path could be taken from the reply, so the error carries no
  // code. The reply has been consumed, and the NOOP after it still works.
  EXPECT_EQ(replyCode(home.error()), 0);
  EXPECT_TRUE(c->cmd(200, "NOOP"));
}

TEST_F(FtpClientTest, MissingFinalReplyTimesOutAndBreaksTheSession) {
  ftpSettings s;
  s.finalReplyWait = 300ms;
  auto c = start({"--no-final-reply"}, std::move(s));
  ASSERT_TRUE(c);
  auto r = c->retrieve("/a.txt", 0);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll((*r)->data()).value_or("?"), "hello");
  auto st = (*r)->finish();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().holds(errorKind::kTimeout)) << st.error().text();
  // Drops the transfer before the control connection is used again.
  r->reset();
  // The final reply is still owed, so a late one could be taken for the answer to NOOP. The
  // session therefore stays broken and later commands report the same timeout.
  auto later = c->cmd(200, "NOOP");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().holds(errorKind::kTimeout));
}

TEST_F(FtpClientTest, ATransferThatTheServerStopsTimesOut) {
  const auto upload = [](ftpClient& c) -> std::optional<error> {
    // Far more than the sockets between us buffer.
    auto st = storeString(c, "/up", std::string(64 << 20, 'x'));
    if (st) return std::nullopt;
    return st.error();
  };
  const auto list = [](ftpClient& c) { return c.list("/").err; };
  const struct {
    const char* fault;
    std::function<std::optional<error>(ftpClient&)> transfer;
  } cases[] = {
      // The server answers STOR and never reads the data connection.
      {"stor-no-read", upload},
      // It takes the data connection and never answers STOR at all.
      {"stor-silent", upload},
      // It sends one line of a listing and then nothing, without closing.
      {"list-stall", list},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.fault);
    server_ = std::make_unique<pyftpd>(std::vector<std::string>{"--fault", t.fault}, kFaultScript);
    ASSERT_NE(server_->port(), 0) << "fault_ftpd.py did not start";
    ftpSettings s;
    // Both waits are short because the stall can strike while data is moving or while a reply is
    // due, depending on the fault.
    s.dataIdle = 300ms;
    s.finalReplyWait = 300ms;
    auto c = connect(std::move(s));
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE((*c)->login("user", "pass"));
    const std::optional<error> err = t.transfer(**c);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->holds(errorKind::kTimeout)) << err->text();
  }
}

TEST_F(FtpClientTest, AServerSilentAtLoginTimesOutInEachPhase) {
  // Each phase has its own bound: the other one is set far beyond the test's length.
  constexpr auto kShort = 300ms;
  // If the client applied the wrong bound, the test would hang for an hour instead of passing by
  // accident.
  constexpr auto kNever = std::chrono::hours(1);
  const struct {
    const char* fault;
    ftpTLSMode tls;
    bool handshake;  // the phase that goes silent is a TLS handshake
  } cases[] = {
      {"no-greeting", ftpTLSMode::none, false},
      {"silent-user", ftpTLSMode::none, false},
      {"no-greeting", ftpTLSMode::implicitTLS, true},
      {"silent-tls", ftpTLSMode::explicitTLS, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.fault) + (t.handshake ? " (handshake)" : ""));
    server_ = std::make_unique<pyftpd>(std::vector<std::string>{"--fault", t.fault}, kFaultScript);
    ASSERT_NE(server_->port(), 0) << "fault_ftpd.py did not start";
    dialer_ = std::make_shared<dialRegister>();  // a control connection is its first dial
    ftpSettings s;
    s.tls = t.tls;
    s.tlsConfig = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
    s.loginTimeout = t.handshake ? kNever : kShort;
    s.handshakeTimeout = t.handshake ? kShort : kNever;
    auto c = connect(std::move(s));
    // The silent phase may fall in connect or in login; either error ends up in st.
    const status st = c ? (*c)->login("user", "pass") : status(fail(c.error()));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().holds(errorKind::kTimeout)) << st.error().text();
  }
}

TEST_F(FtpClientTest, TheLoginDeadlineEndsWithTheLogin) {
  ftpSettings s;
  s.loginTimeout = 300ms;
  auto c = start({}, std::move(s));
  ASSERT_TRUE(c);
  // Twice the login bound, so a deadline left on the control connection would have passed by the
  // time NOOP is sent.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(c->cmd(200, "NOOP"));
}

TEST_F(FtpClientTest, ClosingTheConnectionsEndsACommandTheServerNeverAnswers) {
  auto c = start({"--silent-after-login"});
  ASSERT_TRUE(c);
  // Written by the thread and read only after join, so it needs no lock.
  std::optional<status> result;
  std::thread t([&] { result = c->cmd(200, "NOOP"); });
  // The command waits for a reply that never comes until the sockets close.
  std::this_thread::sleep_for(200ms);
  dialer_->closeAll();
  t.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().holds(errorKind::kClosedConnection)) << result->error().text();
}

TEST_F(FtpClientTest, ServerRefusalsAtConnectAndLogin) {
  struct refusal {
    std::vector<std::string> args;
    ftpTLSMode tls;
    int code;
  };
  const refusal cases[] = {
      {{"--greeting", "554 Go away"}, ftpTLSMode::none, 554},
      {{"--greeting", "421 Too busy"}, ftpTLSMode::none, 421},
      {{"--auth-tls-reply", "504"}, ftpTLSMode::explicitTLS, 504},
      {{"--auth-tls-reply", "431"}, ftpTLSMode::explicitTLS, 431},
      {{}, ftpTLSMode::explicitTLS, 500},  // a server without TLS
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.code);
    std::vector<std::string> args = {"--root", root_.string()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    server_ = std::make_unique<pyftpd>(args);
    dialer_ = std::make_shared<dialRegister>();  // a control connection is its first dial
    ftpSettings s;
    s.tls = r.tls;
    s.tlsConfig = tlsConfig("127.0.0.1", {}, std::make_shared<trustHolder>());
    auto c = connect(std::move(s));
    // A refused AUTH TLS must fail connect itself: there is no fallback to plain text, and login,
    // which sends the password, is never reached.
    ASSERT_FALSE(c);
    EXPECT_EQ(replyCode(c.error()), r.code) << c.error().text();
  }
}

TEST_F(FtpClientTest, SessionsBeyondTheUserLimitGet421) {
  // The first session has to stay open, as it is what uses up the limit of one.
  auto first = start({"--max-per-user", "1"});
  ASSERT_TRUE(first);
  auto second = connect({});
  // Connecting still works because the server can apply a limit per user only once it knows the
  // name, so the 421 comes from login.
  ASSERT_TRUE(second) << second.error().text();
  auto st = (*second)->login("user", "pass");
  ASSERT_FALSE(st);
  EXPECT_EQ(replyCode(st.error()), 421);
}

TEST_F(FtpClientTest, QuitSendsQUITAndCloses) {
  auto c = start();
  ASSERT_TRUE(c);
  c->quit();
  // A second quit must be harmless.
  c->quit();
  auto st = c->cmd(200, "NOOP");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().holds(errorKind::kClosedConnection));
  c.reset();
  // The server logs QUIT once it has read it.
  for (int i = 0; i < 100 && commands().back() != "QUIT"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(commands().back(), "QUIT");
}

// ---- TLS --------------------------------------------------------------------

class FtpClientTLSTest : public FtpClientTest, public ::testing::WithParamInterface<ftpTLSMode> {};

TEST_P(FtpClientTLSTest, TransfersAndListingsAreProtected) {
  auto cert = makeCert(dir_.path());
  ASSERT_FALSE(cert.fingerprint.empty());
  const bool implicit = GetParam() == ftpTLSMode::implicitTLS;
  auto holder = std::make_shared<trustHolder>();
  ftpSettings s;
  s.tls = GetParam();
  // The certificate is self-signed, so it is accepted on the strength of this fingerprint.
  s.tlsConfig = tlsConfig("127.0.0.1", {cert.fingerprint}, holder);
  auto c = start({"--tls", implicit ? "implicit" : "explicit", "--cert", cert.cert.string(),
                  "--key", cert.key.string()},
                 std::move(s));
  ASSERT_TRUE(c);
  expectRootListing(c->list(""));
  auto r = c->retrieve("/name with spaces.txt", 3);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readAll((*r)->data()).value_or("?"), "3456789");
  EXPECT_TRUE((*r)->finish());
  // The empty upload is the delicate case: no write happens, yet the data connection must still
  // complete its TLS handshake.
  for (std::string data : {"over tls", ""}) {
    auto st = storeString(*c, "/up.bin", data);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(readFile(root_ / "up.bin"), data);
    // Removed so that the next round has to create the file anew.
    fs::remove(root_ / "up.bin");
  }
  auto sent = commands();
  // Every data connection (listing, download, upload, empty upload) ran TLS.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "# data connection closed, TLS yes"), 4);
  // Lines starting with "#" are the server's own notes, written to the same log as the commands.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "# data connection closed, TLS no"), 0);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PBSZ 0"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "PROT P"), sent.end());
  // Implicit TLS is encrypted from the first byte and needs no AUTH, but PBSZ and PROT are
  // expected in both modes.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "AUTH TLS"), implicit ? 0 : 1);
}

TEST_P(FtpClientTLSTest, UntrustedCertificateFailsWithTheTrustError) {
  auto cert = makeCert(dir_.path());
  const bool implicit = GetParam() == ftpTLSMode::implicitTLS;
  server_ = std::make_unique<pyftpd>(std::vector<std::string>{
      "--root", root_.string(), "--tls", implicit ? "implicit" : "explicit", "--cert",
      cert.cert.string(), "--key", cert.key.string()});
  auto holder = std::make_shared<trustHolder>();
  ftpSettings s;
  s.tls = GetParam();
  // The empty list accepts no fingerprint in advance, so the self-signed certificate has to be
  // rejected.
  s.tlsConfig = tlsConfig("127.0.0.1", {}, holder);
  auto c = connect(std::move(s));
  status st = c ? (*c)->login("user", "pass") : status(fail(c.error()));
  ASSERT_FALSE(st);
  // The handshake leaves the details of the rejection in the holder, where they can be read
  // whichever call returned the failure.
  auto held = holder->get();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->findPayload<trustErrorData>()->fingerprint, cert.fingerprint);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpClientTLSTest,
                         ::testing::Values(ftpTLSMode::explicitTLS, ftpTLSMode::implicitTLS),
                         [](const auto& info) {
                           // The returned text becomes the last part of the test name, so a single
                           // mode can be picked with a filter.
                           return info.param == ftpTLSMode::explicitTLS ? "Explicit" : "Implicit";
                         });

}  // namespace
}  // namespace tavik
