// The SFTP backend against real servers (OpenSSH sshd and asyncssh, started by
// tests/servers/sshd.py on 127.0.0.1): what only a live connection shows, and what
// ThreadSanitizer must see run: concurrent requests on one connection, close while a
// request runs, a connection that drops, a handshake that never ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sftp/sftp_backend.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the helper inherits
// the environment of the test.
extern char** environ;

namespace tavik {
namespace {

namespace fs = std::filesystem;

const fs::path kServers = fs::path(HELPER_SOURCE_DIR) / "tests" / "servers";
// A bound for what takes milliseconds, generous for a busy machine.
constexpr auto kPatience = std::chrono::seconds(30);

// A helper process whose first output line tells the test what it needs; stopped by
// its pid.
class process {
 public:
  // Starts args[0], which must be a full path since posix_spawn does not search PATH, and blocks
  // until the child has written one line or closed its output. When the pipe or the spawn fails,
  // firstLine stays empty and running() is false.
  explicit process(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which outlive the spawn call; the null pointer
    // after them marks the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // With the parent's write end closed, a child that exits without a line gives end of file here
    // instead of a read that blocks for good. The read end is closed after the first line, so
    // later output of the helper has no reader.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine += c;
    ::close(out[0]);
  }
  // Waits for the helper to end after the signal, so that no zombie stays behind and its server is
  // gone before the test goes on.
  ~process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Call this only while running() holds: with pid_ at -1, kill would address every process that
  // this user may signal.
  void signal(int sig) const { ::kill(pid_, sig); }
  // Tells that the helper started and printed something, not that it is still alive.
  bool running() const { return pid_ > 0 && !firstLine.empty(); }

  std::string firstLine;

 private:
  pid_t pid_ = -1;
};

// One server of sshd.py; its line says how to log in. The server's files live under
// `root`, which the test reads and writes directly.
class liveServer {
 public:
  // Splits the line at white space into five fields in a fixed order, so none of them may contain
  // a space. A line that does not start with a number leaves port at 0, which ok() reports.
  explicit liveServer(const std::string& mode)
      : proc_({"/usr/bin/python3", "-W", "ignore", (kServers / "sshd.py").string(), mode}) {
    std::istringstream in(proc_.firstLine);
    in >> port >> user >> secret >> fingerprint >> root;
  }
  bool ok() const { return proc_.running() && port > 0; }

  // The login data for this server. With `trusted` false the Trusted list stays empty, as on a
  // first connection.
  connectConfig config(bool trusted = true) const {
    connectConfig c;
    c.Kind = "sftp";
    c.Host = "127.0.0.1";
    c.Port = port;
    c.User = user;
    // A secret that starts with a slash is the path of a key file; anything else is a password.
    if (secret.starts_with("/")) {
      c.KeyPath = secret;
    } else {
      c.Password = secret;
    }
    if (trusted) c.Trusted = {fingerprint};
    return c;
  }

  int port = 0;
  std::string user, secret, fingerprint, root;

 private:
  process proc_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the same bytes for the same n, so a test can compare without storing data. The state
// starts from a fixed seed and wraps modulo 2^32, which unsigned arithmetic defines.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state. Their sequence repeats after 2^24 steps, so even the 16
    // MiB file contains no second cycle, and a block written at the wrong offset shows up. The
    // lowest bits would repeat far sooner.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Reads the file from `offset` to its end and returns the bytes. A failed open, read or close is
// returned as the error, and what was read until then is dropped.
result<std::string> download(backend& b, const std::string& path, std::int64_t offset = 0) {
  auto r = b.openRead(context::background(), path, offset);
  if (!r) return fail(r.error());
  std::string got;
  std::byte buf[196608];
  for (;;) {
    auto n = r->stream->read(buf);
    if (!n) {
      // The end of the file arrives as an error and not as a count of 0; it is the one error that
      // ends the loop with success.
      if (n.error().kind() != errorKind::kEndOfStream) return fail(n.error());
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (status st = r->stream->close(); !st) return fail(st.error());
  return got;
}

// All tests of this suite share one server and one logged-in connection, so each uses file names
// of its own under the common root. A test that closes its connection or needs another login opens
// a separate backend.
class SftpLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new liveServer("openssh");
    ASSERT_TRUE(server_->ok());
    auto b = openSFTP(context::background(), server_->config());
    ASSERT_TRUE(b) << b.error().text();
    backend_ = b->release();
  }
  static void TearDownTestSuite() {
    // The backend goes first, while its server still runs. After a failed set-up the pointer is
    // null, which delete accepts.
    delete backend_;
    delete server_;
  }
  static liveServer* server_;
  static backend* backend_;
};

liveServer* SftpLive::server_ = nullptr;
backend* SftpLive::backend_ = nullptr;

TEST_F(SftpLive, FirstConnectionIsRefusedWithTheHostKey) {
  auto b = openSFTP(context::background(), server_->config(false));
  ASSERT_FALSE(b);
  const auto* t = b.error().findPayload<trustErrorData>();
  ASSERT_NE(t, nullptr) << b.error().text();
  EXPECT_EQ(t->fingerprint, server_->fingerprint);
  EXPECT_EQ(t->kind, "ssh-ed25519");
  EXPECT_TRUE(t->display.starts_with("SHA256:"));
  // "SHA256:" has 7 characters, and the 32 bytes of the digest take 43 in base64 without the
  // padding sign.
  EXPECT_EQ(t->display.size(), 7u + 43u);
  // The display form is shown, never compared.
  auto c = server_->config(false);
  c.Trusted = {t->display};
  EXPECT_TRUE(openSFTP(context::background(), c).error().holds(errorKind::kTrust));
  // White space around a trusted fingerprint and the case of its letters must not matter in the
  // comparison.
  c.Trusted = {"  " + std::string(1, '\n') + server_->fingerprint + " "};
  for (auto& ch : c.Trusted[0]) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(openSFTP(context::background(), c));
}

TEST_F(SftpLive, HomeIsTheServersStartFolder) {
  // canonical() resolves symbolic links in the path of the root, since the expected home is the
  // resolved path.
  EXPECT_EQ(backend_->home(), fs::canonical(server_->root).string());
  EXPECT_EQ(backend_->secure(), std::make_pair(true, std::string("Encrypted (SSH)")));
}

TEST_F(SftpLive, TransfersAreByteExact) {
  // An empty file, a single byte, exactly one buffer of download(), and a size that leaves 7 bytes
  // after the last full 32 KiB chunk.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{196608}, std::size_t{5 << 20} + 7}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    const std::string name = "exact_" + std::to_string(size);
    auto w = backend_->openWrite(context::background(), name);
    ASSERT_TRUE(w) << w.error().text();
    // 100000 bytes are three chunks of 32 KiB and 1696 bytes more, so the ends of the pieces do
    // not fall on chunk ends. For size 0 the loop does not run, and close() alone must leave an
    // empty file.
    for (std::size_t off = 0; off < size; off += 100000) {
      const auto piece = std::string_view(data).substr(off, 100000);
      ASSERT_TRUE((*w)->write(std::as_bytes(std::span(piece.data(), piece.size()))));
    }
    ASSERT_TRUE((*w)->close());
    // The upload is compared on the server's disk, so that an error made alike in both directions
    // cannot cancel itself out.
    EXPECT_EQ(slurp(fs::path(server_->root) / name), data);
    auto got = download(*backend_, name);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == data);
  }
}

TEST_F(SftpLive, ReadFromAnOffset) {
  std::ofstream(fs::path(server_->root) / "offset.txt") << "0123456789";
  struct {
    std::int64_t offset;
    bool resumed;
    const char* want;
  } cases[] = {{0, false, "0123456789"}, {4, true, "456789"}, {10, true, ""}, {99, true, ""}};
  // Every offset above 0 counts as resumed, even 10, the end of the file, and 99, past it; both
  // give an empty download and no error. The reported size stays that of the whole file.
  for (const auto& c : cases) {
    auto r = backend_->openRead(context::background(), "offset.txt", c.offset);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 10);
    EXPECT_EQ(r->resumed, c.resumed);
    // Drops an open stream without reading it; the connection must stay usable for the download
    // that follows.
    r->stream.reset();
    auto got = download(*backend_, "offset.txt", c.offset);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.offset;
  }
  auto missing = backend_->openRead(context::background(), "no-such-file", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds(errorKind::kNotFound));
}

// A listing and stats run while a download keeps its reads in flight, on one
// connection; each gets its own answers.
TEST_F(SftpLive, ConcurrentRequestsShareTheConnection) {
  const fs::path dir = fs::path(server_->root) / "busy";
  fs::create_directories(dir);
  for (int i = 0; i < 50; ++i) {
    std::string name = "f";  // appended, not "f" + ...: GCC 12's -Wrestrict misfires there
    name += std::to_string(i);
    std::ofstream(dir / name) << i;
  }
  // In requests of 32 KiB this takes 512 reads, sixteen times kInFlight, so the window has to be
  // refilled many times while the other threads work.
  const std::string big = pattern(16 << 20);
  std::ofstream(fs::path(server_->root) / "big.bin", std::ios::binary) << big;

  // The threads only record what they saw; the checks run on the test's own thread after the
  // joins.
  std::atomic<bool> downloaded{false};
  std::thread reader([&] {
    auto got = download(*backend_, "big.bin");
    downloaded = got && *got == big;
  });
  std::vector<std::thread> others;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    others.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        std::size_t n = 0;
        auto st = backend_->list(context::background(), "busy", [&](std::vector<entry>&& b) {
          n += b.size();
          return status{};
        });
        auto fi = backend_->stat(context::background(), "busy/f7");
        // A round counts only when both answers fit their requests: 50 names, and size 1 for f7,
        // which holds the single digit 7.
        if (st && n == 50 && fi && fi->Exists && fi->Size == 1) ++good;
      }
    });
  }
  reader.join();
  for (auto& t : others) t.join();
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(good, 20);
}

TEST_F(SftpLive, ListingEntries) {
  const fs::path dir = fs::path(server_->root) / "entries";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "abc";
  fs::permissions(dir / "file", fs::perms(0640));
  fs::create_directory_symlink("sub", dir / "tosub");
  fs::create_symlink("nowhere", dir / "dangling");
  std::map<std::string, entry> got;
  ASSERT_TRUE(backend_->list(context::background(), "entries", [&](std::vector<entry>&& b) {
    for (auto& e : b) got[e.Name] = e;
    return status{};
  }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["file"].Size, 3);
  EXPECT_EQ(got["file"].Mode, "rw-r-----");
  EXPECT_FALSE(got["file"].Dir);
  EXPECT_GT(got["file"].Modified, 0);
  // SFTP version 3 carries times in whole seconds, so a time in milliseconds must end in 000.
  EXPECT_EQ(got["file"].Modified % 1000, 0);
  EXPECT_TRUE(got["sub"].Dir);
  // A listing gives folders the size -1, whatever the server reports; stat() passes the server's
  // number on.
  EXPECT_EQ(got["sub"].Size, -1);
  // A link to a folder counts as a folder and as a link at once: Dir comes from the target, while
  // the mode below is the link's own, which Linux sets to 0777.
  EXPECT_TRUE(got["tosub"].Dir && got["tosub"].Link);
  EXPECT_EQ(got["tosub"].Size, -1);
  EXPECT_EQ(got["tosub"].Mode, "rwxrwxrwx");
  EXPECT_TRUE(got["dangling"].Link);
  EXPECT_FALSE(got["dangling"].Dir);
  EXPECT_EQ(got["dangling"].Size, 7);  // the link's own size: "nowhere"
}

TEST_F(SftpLive, ListingBatches) {
  struct {
    int files;
    std::vector<std::size_t> batches;
  } cases[] = {{0, {}}, {500, {500}}, {501, {500, 1}}, {1001, {500, 500, 1}}};
  // Batches hold up to 500 entries, and the rest comes last: 1001 files give 500, 500 and 1. An
  // empty folder leads to no call at all, not to an empty batch.
  for (const auto& c : cases) {
    const std::string name = "batch" + std::to_string(c.files);
    fs::create_directories(fs::path(server_->root) / name);
    for (int i = 0; i < c.files; ++i)
      std::ofstream(fs::path(server_->root) / name / std::to_string(i));
    std::vector<std::size_t> sizes;
    ASSERT_TRUE(backend_->list(context::background(), name, [&](std::vector<entry>&& b) {
      sizes.push_back(b.size());
      return status{};
    }));
    EXPECT_EQ(sizes, c.batches) << c.files;
  }
  // A failing batch function stops the listing with its error.
  int calls = 0;
  // Uses the folder made by the last case above, which would come in three batches; a single call
  // shows that the first error ended the listing.
  auto st = backend_->list(context::background(), "batch1001", [&](std::vector<entry>&&) {
    ++calls;
    return status(fail("stop here"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST_F(SftpLive, StatMkdirRenameRemove) {
  auto ctx = context::background();
  const fs::path root(server_->root);
  // For stat() a missing path is an answer with Exists false, not an error, unlike for openRead()
  // and remove().
  auto missing = backend_->stat(ctx, "nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Exists);
  EXPECT_EQ(missing->Size, 0);

  // Creates the missing parents too and accepts a slash at the end. A folder that already exists
  // counts as success, but a file of that name is an error.
  ASSERT_TRUE(backend_->mkdir(ctx, "m1/m2/m3/"));
  EXPECT_TRUE(fs::is_directory(root / "m1/m2/m3"));
  EXPECT_TRUE(backend_->mkdir(ctx, "m1/m2"));
  std::ofstream(root / "m1/plain") << "x";
  EXPECT_FALSE(backend_->mkdir(ctx, "m1/plain"));
  auto folder = backend_->stat(ctx, "m1");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->Exists && folder->Dir);
  EXPECT_GE(folder->Size, 0);  // as the server reports it, not -1

  // posix-rename replaces an existing file.
  std::ofstream(root / "from.txt") << "new";
  std::ofstream(root / "to.txt") << "old";
  ASSERT_TRUE(backend_->rename(ctx, "from.txt", "to.txt"));
  EXPECT_EQ(slurp(root / "to.txt"), "new");
  EXPECT_FALSE(fs::exists(root / "from.txt"));

  // Without the folder flag: a file, an empty folder; a full folder fails.
  EXPECT_TRUE(backend_->remove(ctx, "to.txt", false));
  EXPECT_TRUE(backend_->remove(ctx, "m1/m2/m3", false));
  auto full = backend_->remove(ctx, "m1", false);
  ASSERT_FALSE(full);
  // The payload shows that the refusal is the server's own status reply and not a check made on
  // this side.
  EXPECT_NE(full.error().findPayload<sftp::statusData>(), nullptr) << full.error().text();
  auto gone = backend_->remove(ctx, "never-was", false);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().holds(errorKind::kNotFound)) << gone.error().text();

  ASSERT_TRUE(backend_->remove(ctx, "m1/", true));
  EXPECT_FALSE(fs::exists(root / "m1"));
  // A path made of slashes alone names the root, whose removal must be refused.
  EXPECT_FALSE(backend_->remove(ctx, "///", true));
}

TEST_F(SftpLive, RemovalDepthLimit) {
  auto ctx = context::background();
  // `levels` counts the top folder as well: the loop adds levels - 1 folders, so 65 gives the top
  // and 64 below it.
  auto nest = [&](const std::string& top, int levels) {
    fs::path p = fs::path(server_->root) / top;
    for (int i = 1; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    std::ofstream(p / "leaf") << "x";
  };
  nest("deep65", 65);  // 64 levels below the top: removed
  EXPECT_TRUE(backend_->remove(ctx, "deep65", true));
  EXPECT_FALSE(fs::exists(fs::path(server_->root) / "deep65"));
  // One level more, 65 below the top, is past the limit.
  nest("deep66", 66);
  auto st = backend_->remove(ctx, "deep66", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the folder is nested too deeply");
  // A cancelled context stops the walk between entries.
  auto cancelled = context::withCancel(ctx);
  // The context has ended before either call starts, so both must report the cancellation,
  // whatever is left of the folder by now.
  cancelled->cancel();
  EXPECT_TRUE(backend_->remove(cancelled, "deep66", true).error().holds(errorKind::kCancelled));
  EXPECT_TRUE(backend_->list(cancelled, "deep66", [](std::vector<entry>&&) { return status{}; })
                  .error()
                  .holds(errorKind::kCancelled));
}

TEST_F(SftpLive, WriterAbortAndClose) {
  auto ctx = context::background();
  const fs::path root(server_->root);
  std::ofstream(root / "existing.txt") << "previous content";
  auto w = backend_->openWrite(ctx, "existing.txt");
  ASSERT_TRUE(w);
  EXPECT_EQ(fs::file_size(root / "existing.txt"), 0u);  // emptied at once
  const std::string part = "partial";
  ASSERT_TRUE((*w)->write(std::as_bytes(std::span(part.data(), part.size()))));
  (*w)->abort();
  EXPECT_FALSE(fs::exists(root / "existing.txt"));
  // A new file under the old name makes a second removal visible, as it would take away a file
  // that this writer did not create.
  std::ofstream(root / "existing.txt") << "someone else's";
  (*w)->abort();  // the removal ran once already
  EXPECT_TRUE(fs::exists(root / "existing.txt"));
  EXPECT_TRUE((*w)->close());  // the closing step ran inside the first abort

  auto kept = backend_->openWrite(ctx, "kept.txt");
  ASSERT_TRUE(kept);
  ASSERT_TRUE((*kept)->close());
  (*kept)->abort();  // after a successful close the stored file stays
  EXPECT_TRUE(fs::exists(root / "kept.txt"));

  // The missing parent folder is reported by openWrite() itself, before any data is written.
  auto denied = backend_->openWrite(ctx, "no-such-folder/x");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().holds(errorKind::kNotFound));
}

TEST_F(SftpLive, AuthenticationAndMaterialErrors) {
  auto c = server_->config();
  c.User = "";
  EXPECT_EQ(openSFTP(context::background(), c).error().text(),
            "Enter the user name for this server.");
  c = server_->config();
  // With the key path emptied, the wrong password is the only thing left to offer the server.
  c.KeyPath = "";
  c.Password = "guess";
  auto refused = openSFTP(context::background(), c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("unable to authenticate"), std::string::npos);
  EXPECT_NE(refused.error().text().find("no supported methods remain"), std::string::npos);
}

TEST_F(SftpLive, CloseWhileRequestsRun) {
  auto b = openSFTP(context::background(), server_->config());
  ASSERT_TRUE(b);
  const std::string big = pattern(8 << 20);
  std::ofstream(fs::path(server_->root) / "close.bin", std::ios::binary) << big;
  // The result is ignored because both endings are fine: the download may fail through close() or
  // finish within the 20 ms before it.
  std::thread reader([&] { (void)download(**b, "close.bin"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (*b)->close();
  (*b)->close();
  // This returns only once the reads that were waiting have ended, so a close() that left one
  // waiting would hang the test here.
  reader.join();
  auto after = (*b)->stat(context::background(), "close.bin");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().holds(errorKind::kClosedConnection));
}

TEST(SftpLiveAsync, PasswordAndKeyboardInteractive) {
  // Both modes log in with the same Password field; in the second it has to answer the server's
  // prompts.
  for (const char* mode : {"password", "kbdint"}) {
    SCOPED_TRACE(mode);
    liveServer s(mode);
    ASSERT_TRUE(s.ok());
    auto b = openSFTP(context::background(), s.config());
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ((*b)->home(), "/");
    auto c = s.config();
    c.Password = "wrong";
    auto refused = openSFTP(context::background(), c);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("no supported methods remain"), std::string::npos)
        << refused.error().text();
  }
}

TEST(SftpLiveAsync, ServerWithoutSftpOrRealpath) {
  liveServer nosftp("nosftp");
  ASSERT_TRUE(nosftp.ok());
  auto b = openSFTP(context::background(), nosftp.config());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().findPayload<opErrorData>()->code, "generic");
  // The part in parentheses gives the reason and may differ, so only the text around it is
  // compared.
  EXPECT_TRUE(b.error().text().starts_with("The server does not offer SFTP (")) << b.error().text();
  EXPECT_TRUE(b.error().text().ends_with(")."));

  liveServer norealpath("norealpath");
  ASSERT_TRUE(norealpath.ok());
  auto home = openSFTP(context::background(), norealpath.config());
  // A server that cannot resolve the start folder still gets a usable connection, with "/" as its
  // home.
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ((*home)->home(), "/");
}

TEST(SftpLiveAsync, DroppedConnectionFailsTheNextRequest) {
  liveServer s("dropidle");
  ASSERT_TRUE(s.ok());
  auto b = openSFTP(context::background(), s.config());
  ASSERT_TRUE(b) << b.error().text();
  // The server drops the connection a second after the login; requests succeed until
  // then, however long the login took on a busy machine.
  result<fileInfo> r;
  const auto deadline = steadyClock::now() + kPatience;
  // Ends at the first failed stat. If the deadline comes first, r still holds a success and the
  // assertion after the loop fails.
  while ((r = (*b)->stat(context::background(), "/")) && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("connection lost"), std::string::npos) << r.error().text();
  // Which of the two kinds comes depends on how the loss was noticed; the text is the same for
  // both.
  EXPECT_TRUE(r.error().holds(errorKind::kClosedConnection) ||
              r.error().holds(errorKind::kEndOfStream));
}

// Keep-alives answered with failure (OpenSSH) or success (asyncssh) keep an idle
// connection usable; a peer that goes silent without closing is found by them, and
// the request that waits fails as a lost connection.
//
// The period is long enough that a server answering late on a busy machine (through a
// proxy in Python, under a sanitizer) is not taken for a silent one: silence takes
// two whole periods without a byte.
TEST(SftpLiveKeepAlive, AnsweredKeepAlivesKeepTheConnectionSilenceEndsIt) {
  constexpr auto kPeriod = std::chrono::milliseconds(1500);
  for (const std::string mode : {"openssh", "password"}) {
    SCOPED_TRACE(mode);
    liveServer s(mode);
    ASSERT_TRUE(s.ok());
    // The proxy creates this file to report that it has frozen. Process id and mode keep parallel
    // runs apart, and a file left over from before is removed, since it would end the wait below
    // at once.
    const fs::path frozen =
        fs::temp_directory_path() / ("frozen_" + std::to_string(::getpid()) + "_" + mode);
    fs::remove(frozen);
    process proxy({"/usr/bin/python3", (kServers / "freeze_proxy.py").string(),
                   std::to_string(s.port), frozen.string()});
    ASSERT_TRUE(proxy.running());
    auto cfg = s.config();
    // The proxy's line is its port. The host key behind it is still the server's, so the trusted
    // fingerprint holds.
    cfg.Port = std::stoi(proxy.firstLine);
    auto b = openSFTPWith(context::background(), cfg, {.keepAlive = kPeriod});
    ASSERT_TRUE(b) << b.error().text();
    // Three keep-alive rounds.
    std::this_thread::sleep_for(3 * kPeriod);
    auto alive = (*b)->stat(context::background(), ".");
    ASSERT_TRUE(alive) << alive.error().text();
    EXPECT_TRUE(alive->Exists);

    proxy.signal(SIGUSR1);
    // What goes out from here on is dropped by the proxy.
    const auto deadline = steadyClock::now() + kPatience;
    // The signal takes effect at some later moment. Without this wait the next stat could still
    // pass through the proxy and be answered.
    while (!fs::exists(frozen) && steadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(frozen));
    fs::remove(frozen);
    // The background context sets no limit, so it is the unanswered keep-alives that end this
    // wait, after about 3 s of silence (two periods of 1.5 s).
    auto silent = (*b)->stat(context::background(), ".");
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().text().find("connection lost"), std::string::npos)
        << silent.error().text();
  }
}

// A server that stops answering in the middle of a transfer: the read or write that
// waits fails with a time-out once the transfer idle limit passed, and giving the
// upload up does not wait on the silent server again.
TEST(SftpLiveFaults, StalledTransfersEndWithATimeOut) {
  for (const std::string fault : {"silentread", "silentwrite"}) {
    SCOPED_TRACE(fault);
    liveServer s("fault:" + fault);
    ASSERT_TRUE(s.ok());
    // 4 MiB are 128 requests of 32 KiB, while 32 may be outstanding. So the upload must wait for
    // answers and meets the silence inside write(), not first in close().
    const std::string data = pattern(4 << 20);
    std::ofstream(fs::path(s.root) / "big.bin", std::ios::binary) << data;
    // The limit of one second replaces the default, so that the time-out comes soon.
    auto b =
        openSFTPWith(context::background(), s.config(), {.transferIdle = std::chrono::seconds(1)});
    ASSERT_TRUE(b) << b.error().text();
    status st;
    if (fault == "silentread") {
      auto got = download(**b, "big.bin");
      ASSERT_FALSE(got);
      st = fail(got.error());
    } else {
      auto w = (*b)->openWrite(context::background(), "up.bin");
      ASSERT_TRUE(w) << w.error().text();
      st = (*w)->write(std::as_bytes(std::span(data.data(), data.size())));
      ASSERT_FALSE(st);
      (*w)->abort();
      // The server did not confirm the upload, so close() after the abort must report a failure
      // and not a stored file.
      EXPECT_FALSE((*w)->close());
    }
    EXPECT_TRUE(st.error().holds(errorKind::kTimeout)) << st.error().text();
  }
}

TEST(SftpLiveAsync, StalledHandshakeIsCancellable) {
  liveServer s("stall");
  ASSERT_TRUE(s.ok());
  auto ctx = context::withCancel(context::background());
  // The cancel has to come from a second thread, since openSFTP() blocks this one in the
  // handshake.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  // With no trusted key, a handshake that got as far as the host key would end in a trust error;
  // kCancelled therefore shows that the cancel ended it.
  auto b = openSFTP(ctx, s.config(false));
  // Joined before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().holds(errorKind::kCancelled)) << b.error().text();
}

}  // namespace
}  // namespace tavik
