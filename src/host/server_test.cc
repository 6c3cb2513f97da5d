/*
 * Drives a real server through an in-memory pipe and checks the frames it answers with. A test
 * appends length-prefixed JSON to one end, the server's read loop consumes it on a thread of its
 * own, and what the server writes is cut back into frames that the test takes in the order
 * written. Behind the server stand backends and streams that share one in-memory store, whose
 * files and counters are read under its mutex. The paths "/block", "/broken", "/gate", "/narrow",
 * "/refused" and "/throw" select a special behaviour there. Teardown has an order: input closed,
 * gate opened, loop ended, server destroyed, and then a wait until the store has no users left.
 */
#include "host/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/mutex.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Only a guard against a hang: no test expects to come near it.
constexpr auto kPatience = 20s;

// ---- the browser's side of the pipe ----------------------------------------------

// Standard input as the server sees it: bytes the test appends, read in arrival
// order; the end of input once the test closes it. Appending never waits, so a test
// can go on even while the read loop is held up.
class feedInput final : public inputStream {
 public:
  // The lock is released before the notify, so that the woken reader does not run straight into a
  // mutex still held here.
  void append(const std::string& bytes) {
    {
      std::lock_guard lock(mu_);
      data_ += bytes;
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Waits for unread bytes or for close(). The end is reported only once pos_ has reached the end
  // of data_, so bytes appended before close() are still delivered. A call may return less than
  // buf holds, so a frame can reach the server in several pieces.
  result<std::size_t> read(std::span<std::byte> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ < data_.size() || closed_; });
    if (pos_ == data_.size()) return fail(endOfStreamError());
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Guards data_, pos_ and closed_, which the test's thread and the read loop share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  // Index of the first byte not yet read. data_ is never trimmed, so pos_ only grows and stays at
  // or below data_.size().
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Standard output as the test sees it: every frame the server writes, decoded.
class frameCapture final : public outputStream {
 public:
  // Collects the bytes and cuts out whole frames, so a frame is found whether it came in one write
  // or in several. Six bytes made of the length 2 and the text "{}" give one parsed object, and
  // all six are erased.
  status write(std::span<const std::byte> data) override {
    {
      std::lock_guard lock(mu_);
      if (broken_) return fail(error(errorKind::kBrokenPipe, "write: broken pipe"));
      // Expects a write to carry one whole frame with its four-byte prefix, which is why 4 is
      // taken off to get the length of the text.
      largest_ = std::max(largest_, data.size() - 4);
      bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
      while (bytes_.size() >= 4) {
        std::uint32_t n = 0;
        // The length is in the machine's own byte order, as frameOf() writes it. Copying it out
        // avoids reading an integer from an address that may not be aligned for one.
        std::memcpy(&n, bytes_.data(), 4);
        // The rest of this frame has not been written yet; what is here stays in bytes_ for the
        // next call.
        if (bytes_.size() < 4 + n) break;
        frames_.push_back(json::parse(bytes_.substr(4, n)));
        bytes_.erase(0, 4 + n);
      }
    }
    cv_.notify_all();
    return {};
  }
  // The next frame, waiting for it.
  json next() {
    // A timeout records a failure and returns a null json instead of throwing. replyTo() and
    // sync() test for that null to leave their loops, so a silent server ends a test rather than
    // hanging it.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return taken_ < frames_.size(); })) {
      ADD_FAILURE() << "no frame from the server";
      return json();
    }
    return frames_[taken_++];
  }
  // Frames written so far that next() has not returned.
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return frames_.size() - taken_;
  }
  // Every later write fails, as when the browser has gone.
  void breakPipe() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  // The longest frame text written so far.
  std::size_t largest() {
    std::lock_guard lock(mu_);
    return largest_;
  }

 private:
  std::mutex mu_;
  bool broken_ = false;
  std::size_t largest_ = 0;
  std::condition_variable cv_;
  std::string bytes_;
  std::vector<json> frames_;
  // Index into frames_ of the next frame to hand out. Frames are kept after they are taken, so the
  // number waiting is the difference between the two.
  std::size_t taken_ = 0;
};

// ---- a file store in memory ------------------------------------------------------

// What the memory backends of one test share and the test inspects.
struct memoryStore {
  // Guards the files, the counters and the two switches. The gate is waited for without it: a wait
  // that held this mutex would block a test that looks at the store meanwhile.
  mutex mu;
  std::map<std::string, std::string> files;
  bool resumable = true;  // openRead starts at the offset instead of at byte 0
  int backendCloses = 0;
  int streamCloses = 0;
  // Counts each call of abort(), repeated ones included; uploadDeletions counts only the call that
  // removed the file.
  int uploadAborts = 0;
  int uploadDeletions = 0;
  bool refuseClose = false;  // an upload's Close fails
  event gate;                // "/gate" waits for it, ignoring its context and close()
  // Backends and streams alive: a stream may outlive its request in the closure of
  // a context's after-function, so the fixture waits for this to reach zero.
  std::atomic<int> live{0};
};

// Counts the objects that refer to a store.
class storeUser {
 public:
  // Both the backend and the two stream classes derive from this, so live covers whatever holds a
  // reference to the store. It is atomic because objects come and go on several threads without
  // the store's mutex.
  explicit storeUser(memoryStore& store) : store_(store) { ++store_.live; }
  ~storeUser() { --store_.live; }
  // A copy would be subtracted on destruction without having been added, and live would reach zero
  // too early.
  storeUser(const storeUser&) = delete;
  storeUser& operator=(const storeUser&) = delete;

 protected:
  memoryStore& store_;
};

// Hands out at most 100,000 bytes per read, so that chunks are assembled from
// several reads. "/block" never has data: a read waits until the stream is closed.
// "/broken" ends in a reset connection instead of the end of the file.
class memoryReadStream final : public readStream, storeUser {
 public:
  memoryReadStream(memoryStore& store, std::string data, bool block, bool broken)
      : storeUser(store), data_(std::move(data)), block_(block), broken_(broken) {}
  // The checks have an order. A closed stream fails even with data left, and a stream that breaks
  // does so only after its last byte has been handed out.
  result<std::size_t> read(std::span<std::byte> buf) override {
    std::unique_lock lock(mu_);
    // There is no timeout here: only close() ends this wait, and the read then falls into the
    // closed case below.
    if (block_) cv_.wait(lock, [&] { return closed_; });
    if (closed_) return fail(closedConnectionError());
    if (pos_ == data_.size() && broken_) {
      return fail(error(errorKind::kConnectionReset, "read: connection reset by peer"));
    }
    if (pos_ == data_.size()) return fail(endOfStreamError());
    // With 250,000 bytes left and a large enough buffer, the reads return 100,000, 100,000 and
    // 50,000. The constant is spelled as std::size_t because the three values of std::min must
    // have one type. The end of the data is handled above, so a buffer with room never gets 0,
    // which copyStream() would take as the end.
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{100'000}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // May be called more than once, by opRead and by the after-function of its context, and counts
  // each call. Tests therefore check streamCloses with "at least". The two mutexes are taken one
  // after the other and never held together.
  status close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    mutexLock lock(store_.mu);
    ++store_.streamCloses;
    return {};
  }

 private:
  std::string data_;
  const bool block_;
  const bool broken_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Lends a few bytes at a time, so that a chunk is decoded in many pieces; "/narrow"
// lends less than one group of base64.
class memoryWriteStream final : public writeStream, storeUser {
 public:
  // Five bytes of room hold one group, since 5 / 3 * 4 is 4 characters, so writeChunk() decodes
  // three bytes per piece. One byte of room is less than a group and sends it through write(),
  // which this class inherits.
  memoryWriteStream(memoryStore& store, std::string path)
      : storeUser(store), path_(path), room_(path_ == "/narrow" ? 1 : 5) {}
  std::span<std::byte> room() override { return room_; }
  // Takes the first n bytes of room_ and appends them to the file. The same buffer is then lent
  // again, so its contents matter only until this returns. After an abort nothing may be appended,
  // or the deleted file would come back.
  status commit(std::size_t n) override {
    mutexLock lock(store_.mu);
    if (aborted_) return fail(closedConnectionError());
    store_.files[path_].append(reinterpret_cast<const char*>(room_.data()), n);
    return {};
  }
  status close() override {
    // The wait comes before the lock, so that the test can still inspect the store while the
    // upload hangs here.
    if (path_ == "/gate") store_.gate.waitFor(kPatience);
    mutexLock lock(store_.mu);
    // closed_ stays false on this path, so the abort() that follows a refused close still deletes
    // the partial file.
    if (store_.refuseClose) {
      return fail(opError("generic", "The server has no more room: Quota exceeded"));
    }
    closed_ = true;
    return {};
  }
  // Can come from opWrite and from its context's after-function, in either order. Only the first
  // call on an upload that has not closed erases the file; after a successful close the file is
  // left alone.
  void abort() override {
    mutexLock lock(store_.mu);
    ++store_.uploadAborts;
    if (aborted_ || closed_) return;
    aborted_ = true;
    store_.files.erase(path_);
    ++store_.uploadDeletions;
  }

 private:
  // Must stay declared before room_: members are initialized in this order, and the size of room_
  // depends on the path.
  const std::string path_;
  std::vector<std::byte> room_;
  // Both flags are under the store's mutex because abort() may run on another thread than commit()
  // and close().
  bool aborted_ GUARDED_BY(store_.mu) = false;
  bool closed_ GUARDED_BY(store_.mu) = false;
};

// Serves the shared store as if it were a remote server. The note is the host name the connection
// was opened with, and it comes back in the open reply and in the home path, so a test can tell
// which of two backends answered.
class memoryBackend final : public backend, storeUser {
 public:
  memoryBackend(memoryStore& store, std::string note) : storeUser(store), note_(std::move(note)) {}

  void close() override {
    mutexLock lock(store_.mu);
    ++store_.backendCloses;
  }
  std::string home() override { return "/home/" + note_; }
  std::pair<bool, std::string> secure() override { return {true, note_}; }

  // Copies the matching names under the lock and calls batch after releasing it, so that the
  // server can write its events while the store stays usable. An empty folder yields no call of
  // batch at all.
  status list(const contextPtr&, const std::string& path, const batchFunc& batch) override {
    std::vector<entry> names;
    {
      mutexLock lock(store_.mu);
      for (const auto& [name, data] : store_.files) {
        // The added slash keeps "/bigger/x" out of a listing of "/big". What follows the slash
        // becomes the entry's name, so "/big/f1" is listed as "f1".
        if (name.starts_with(path + "/")) {
          names.push_back({name.substr(path.size() + 1), false,
                           static_cast<std::int64_t>(data.size()), 0, "", false});
        }
      }
    }
    // 1200 names go out as 500, 500 and 200. The end is clamped because i + 500 would point past
    // the vector in the last round. A batch that fails ends the listing with its error.
    for (std::size_t i = 0; i < names.size(); i += 500) {
      auto end = names.begin() + static_cast<std::ptrdiff_t>(std::min(i + 500, names.size()));
      if (status st = batch({names.begin() + static_cast<std::ptrdiff_t>(i), end}); !st) return st;
    }
    return {};
  }

  result<fileInfo> stat(const contextPtr& ctx, const std::string& path) override {
    // Stands for a backend that crashes: the exception leaves through the server's own code, which
    // has to turn it into a reply.
    if (path == "/throw") throw std::runtime_error("boom");
    // Waits before taking the mutex, so that other requests and the test can use the store while
    // this one hangs.
    if (path == "/gate") store_.gate.waitFor(kPatience);
    if (path == "/context" && ctx->done()) return fail(*ctx->err());
    mutexLock lock(store_.mu);
    auto it = store_.files.find(path);
    // A missing path is an answer and not an error: a default fileInfo goes back.
    if (it == store_.files.end()) return fileInfo{};
    return fileInfo{true, false, static_cast<std::int64_t>(it->second.size())};
  }
  status mkdir(const contextPtr&, const std::string&) override { return {}; }
  // The dir argument is ignored; only a file under exactly this path can be removed.
  status remove(const contextPtr&, const std::string& path, bool) override {
    mutexLock lock(store_.mu);
    if (store_.files.erase(path) == 0) return fail(error(errorKind::kNotFound, "not found"));
    return {};
  }
  status rename(const contextPtr&, const std::string&, const std::string&) override { return {}; }

  // For a file of 5000 bytes and offset 1000, a resumable store returns the last 4000 bytes with
  // resumed true. Otherwise it returns all 5000 with resumed false, and opRead drops the first
  // 1000 itself. The size is that of the whole file in both cases.
  result<readOpening> openRead(const contextPtr&, const std::string& path,
                               std::int64_t offset) override {
    mutexLock lock(store_.mu);
    const bool block = path == "/block";
    auto it = store_.files.find(path);
    if (it == store_.files.end() && !block) {
      return fail(error(errorKind::kNotFound, "open " + path + ": not found"));
    }
    // "/block" need not exist in the store, so the iterator may be the end here and below; it is
    // used only when block is false.
    std::string data = block ? "" : it->second;
    const bool resumed = store_.resumable && offset > 0;
    // An offset beyond the end is clamped to it, which gives an empty string; substr() would throw
    // std::out_of_range otherwise.
    if (resumed) data = data.substr(std::min(data.size(), static_cast<std::size_t>(offset)));
    const auto size = block ? -1 : static_cast<std::int64_t>(it->second.size());
    return readOpening{
        std::make_unique<memoryReadStream>(store_, std::move(data), block, path == "/broken"), size,
        resumed};
  }

  result<std::unique_ptr<writeStream>> openWrite(const contextPtr&,
                                                 const std::string& path) override {
    // Refused before the store is touched, so no file of that name appears.
    if (path == "/refused") {
      return fail(opError("generic", "The server does not accept this name: bad name"));
    }
    mutexLock lock(store_.mu);
    // Creates the file or empties an existing one right at the open. A test can therefore tell
    // from the store whether an upload was ever opened.
    store_.files[path].clear();
    return std::unique_ptr<writeStream>(std::make_unique<memoryWriteStream>(store_, path));
  }

 private:
  const std::string note_;
};

// ---- the fixture -----------------------------------------------------------------

std::string frameOf(const json& body) {
  // The prefix counts the bytes of the UTF-8 text, not its characters, in the machine's own byte
  // order.
  const std::string text = body.dump();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &n, 4);
  return frame + text;
}

// A linear congruential generator: the same seed gives the same bytes on every run, so a failure
// can be repeated. Unsigned arithmetic wraps without undefined behaviour. The bytes come from bit
// 16 upwards because the low bits of such a generator repeat after short periods.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// A frame without "b64", such as an error reply or the null json of a timeout, makes at() throw,
// which GoogleTest reports as a failure of the test.
std::string decodeB64(const json& event) {
  auto bytes = base64::decode(event.at("b64").get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

// For a failure message: how far two byte strings agree.
std::string sameUntil(const std::string& got, const std::string& want) {
  // For "abX" against "abcde" the loop stops at index 2 and the text reads "got 3 bytes, want 5,
  // equal up to byte 2". That stays readable where printing both strings would fill the log.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
         ", equal up to byte " + std::to_string(i);
}

std::string b64(std::string_view s) { return base64::encode(std::as_bytes(std::span(s))); }

// Braced pairs whose first element is a string become a json object, here and in the requests
// below.
const json kCancelled = {{"code", "cancelled"}, {"message", "Cancelled."}};

// GoogleTest builds a new fixture for each test, so no test sees the sessions, files or frames of
// another.
class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    auto open = [this](const contextPtr&,
                       const connectConfig& cfg) -> result<std::unique_ptr<backend>> {
      std::lock_guard lock(configsMu_);
      // Recorded before the failure below, so configs_ also counts attempts that did not connect.
      // The lock is needed because the server calls this while the test's thread reads the vector.
      configs_.push_back(cfg);
      if (cfg.Host == "unreachable") {
        return fail(error(errorKind::kConnectionRefused, "connect: connection refused"));
      }
      return std::make_unique<memoryBackend>(store_, cfg.Host);
    };
    // Both given, so the test links without the network backends.
    server_ = std::make_unique<server>(out_, backendOpeners{open, open});
    // Started last, when everything the loop can reach exists.
    loop_ = std::async(std::launch::async, [this] { return server_->run(in_); });
  }

  // The order matters. Closing the input ends the read loop, the gate releases requests that hang
  // on it, and only then are the loop and the server waited for. The store must outlive the
  // closures that still hold streams, hence the last wait.
  ~ServerTest() override {
    in_.close();
    store_.gate.fire();
    // stopInput() may already have taken the result, which leaves the future invalid; waiting on
    // it then would be undefined.
    if (loop_.valid()) loop_.wait();
    server_.reset();
    const auto deadline = steadyClock::now() + kPatience;
    while (store_.live > 0 && steadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(store_.live, 0);
  }

  void send(const json& body) { in_.append(frameOf(body)); }

  // Sends the request and collects its events until its reply.
  std::pair<json, std::vector<json>> request(json body) {
    // The body must carry a numeric "id", since the reply is recognised by it.
    send(body);
    return replyTo(body.at("id").get<std::int64_t>());
  }
  // Frames that have an "event" are collected, and the first one without it is the reply. No other
  // request may be writing meanwhile, because a frame with a different id counts as a failure.
  // After a timeout the reply is null.
  std::pair<json, std::vector<json>> replyTo(std::int64_t id) {
    std::vector<json> events;
    for (;;) {
      json frame = out_.next();
      if (frame.is_null()) return {frame, events};
      EXPECT_EQ(frame.value("id", -1), id) << frame;
      if (!frame.contains("event")) return {frame, events};
      events.push_back(frame);
    }
  }
  // A hello round trip: every frame the server wrote before its reply is in out_.
  void sync(std::int64_t id = 999) {
    // Frames that come before the reply are put in unexpected_, which is not cleared between
    // calls. The id must not belong to a request still running, or the server refuses the hello.
    send({{"id", id}, {"op", "hello"}});
    for (json frame = out_.next(); !frame.is_null(); frame = out_.next()) {
      if (frame.value("id", -1) == id && !frame.contains("event")) return;
      unexpected_.push_back(frame);
    }
  }
  // A failed ASSERT returns only from this helper, so the test that called it goes on. The id 1 is
  // free again after the reply.
  void open(const std::string& session, const std::string& host = "srv") {
    auto [reply, events] =
        request({{"id", 1}, {"op", "open"}, {"session", session}, {"kind", "ftp"}, {"host", host}});
    ASSERT_EQ(reply.at("ok"), true) << reply;
  }
  void putFile(const std::string& path, std::string data) {
    mutexLock lock(store_.mu);
    store_.files[path] = std::move(data);
  }
  // Returns a copy, since a reference would be read after the lock is gone.
  std::optional<std::string> file(const std::string& path) {
    mutexLock lock(store_.mu);
    auto it = store_.files.find(path);
    if (it == store_.files.end()) return std::nullopt;
    return it->second;
  }
  // The function runs with the mutex held, so it must not call putFile() or file(), which take the
  // same one. The plain auto return type hands back a copy, usable after the unlock.
  template <class F>
  auto underStore(F f) {
    mutexLock lock(store_.mu);
    return f(store_);
  }
  // Can be called once per test, because get() empties the future. If the loop does not end in
  // time, a failure is recorded first and get() then goes on waiting.
  status stopInput() {
    in_.close();
    EXPECT_EQ(loop_.wait_for(kPatience), std::future_status::ready);
    return loop_.get();
  }

  // Declared before server_ and loop_, and so destroyed after them: the server refers to in_, out_
  // and store_ as long as it lives.
  memoryStore store_;
  feedInput in_;
  frameCapture out_;
  std::mutex configsMu_;
  std::vector<connectConfig> configs_;
  std::vector<json> unexpected_;  // frames sync() skipped
  std::unique_ptr<server> server_;
  std::future<status> loop_;
};

// ---- sessions and one-shot requests ------------------------------------------------

TEST_F(ServerTest, OpenAppliesTheDefaultsOfEachKind) {
  // Port 0 asks for the default, which follows the TLS mode and not the kind: "ftps" with
  // "explicit" gets 21, while "ftp" with "implicit" gets 990. The row "sideways" shows that an
  // unknown mode reaches the backend unchanged.
  struct {
    std::string kind, tls;
    std::int64_t port;
    std::string wantTLS;
    std::int64_t wantPort;
  } cases[] = {
      {"ftp", "", 0, "auto", 21},
      {"ftps", "", 0, "implicit", 990},
      {"ftps", "explicit", 0, "explicit", 21},
      {"ftps", "none", 0, "none", 21},
      {"ftp", "implicit", 0, "implicit", 990},
      {"ftp", "sideways", 0, "sideways", 21},
      {"ftp", "", 2121, "auto", 2121},
      {"sftp", "", 0, "", 22},
      {"sftp", "explicit", 2222, "explicit", 2222},
  };
  for (const auto& c : cases) {
    auto [reply, events] = request({{"id", 3},
                                    {"op", "open"},
                                    {"session", "s"},
                                    {"kind", c.kind},
                                    {"host", "h"},
                                    {"tls", c.tls},
                                    {"port", c.port},
                                    {"user", "u"},
                                    {"password", "p"},
                                    {"keyPath", "/k"},
                                    {"noEpsv", true},
                                    {"trusted", {"ab", "cd"}}});
    EXPECT_EQ(
        reply,
        json({{"id", 3}, {"ok", true}, {"secure", true}, {"note", "h"}, {"home", "/home/h"}}));
    // The reply is already here, so the opener has run and the last entry belongs to this case.
    std::lock_guard lock(configsMu_);
    const connectConfig& cfg = configs_.back();
    EXPECT_EQ(cfg.TLS, c.wantTLS) << c.kind << " " << c.tls;
    EXPECT_EQ(cfg.Port, c.wantPort) << c.kind << " " << c.tls;
    EXPECT_EQ(cfg.Kind, c.kind);
    EXPECT_EQ(std::tie(cfg.Host, cfg.User, cfg.Password, cfg.KeyPath),
              std::tie("h", "u", "p", "/k"));
    EXPECT_TRUE(cfg.NoEPSV);
    EXPECT_EQ(cfg.Trusted, (std::vector<std::string>{"ab", "cd"}));
  }
}

TEST_F(ServerTest, OpenTakesEachFormOfServerAddress) {
  // What the user typed, and the address the backend gets (empty: the open fails
  // with `why` after the quoted address).
  struct {
    // Brackets are taken off before the backend sees an address, and a zone stays with it:
    // "[fe80::1%eth0]" arrives as "fe80::1%eth0". An empty zone, as in "[fe80::1%]", makes the
    // whole no IPv6 address.
    std::string host, want, why;
  } cases[] = {
      {"files.example", "files.example", ""},
      {"192.0.2.7", "192.0.2.7", ""},
      {"::1", "::1", ""},
      {"[::1]", "::1", ""},
      {"2001:db8::1", "2001:db8::1", ""},
      {"[2001:db8::ffff:192.0.2.7]", "2001:db8::ffff:192.0.2.7", ""},
      {"fe80::1%eth0", "fe80::1%eth0", ""},
      {"[fe80::1%eth0]", "fe80::1%eth0", ""},
      {"[::1", "", "lacks its closing bracket"},
      {"::1]", "", "lacks its opening bracket"},
      {"[example.com]", "", "has brackets around something other than an IPv6 address"},
      {"[]", "", "has brackets around something other than an IPv6 address"},
      {"[fe80::1%]", "", "has brackets around something other than an IPv6 address"},
      {"[::1]:21", "", "holds a port; give the port in the port field"},
      {"[::1]x", "", "has text after its closing bracket"},
      {"files.example:21", "",
       "is neither a name nor an IP address (a port goes in the port field)"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    // Both kinds run through the same rows, so that neither gets address rules of its own.
    for (const char* kind : {"ftp", "sftp"}) {
      auto [reply, events] = request(
          {{"id", ++id}, {"op", "open"}, {"session", "s"}, {"kind", kind}, {"host", c.host}});
      if (c.want.empty()) {
        const std::string message = "The server address \"" + c.host + "\" " + c.why + ".";
        EXPECT_EQ(reply, json({{"id", id},
                               {"ok", false},
                               {"error", {{"code", "generic"}, {"message", message}}}}))
            << c.host;
        continue;
      }
      EXPECT_EQ(reply.value("ok", false), true) << c.host << " " << reply;
      std::lock_guard lock(configsMu_);
      EXPECT_EQ(configs_.back().Host, c.want) << c.host;
    }
  }
}

TEST_F(ServerTest, RequestsThatFailBeforeReachingABackend) {
  open("s");
  struct {
    // Several rows fix the order of the checks. The first is wrong in both kind and address, and
    // the address is reported. "exists" on the unopened session "t" gives the session error, and
    // only on the open "s" does the unknown request show. Kinds and requests are case-sensitive:
    // "FTP" and "Hello" are unknown.
    json body;
    json error;
  } cases[] = {
      {{{"op", "open"}, {"kind", "gopher"}, {"host", ""}},
       {{"code", "generic"}, {"message", "There is no server address."}}},
      {{{"op", "open"}, {"kind", "FTP"}, {"host", "h"}},
       {{"code", "generic"}, {"message", "The helper does not do \"FTP\" connections."}}},
      {{{"op", "stat"}, {"session", "t"}, {"path", "/"}},
       {{"code", "session"}, {"message", "The connection to the server is not open."}}},
      {{{"op", "exists"}, {"session", "t"}},
       {{"code", "session"}, {"message", "The connection to the server is not open."}}},
      {{{"op", "exists"}, {"session", "s"}},
       {{"code", "generic"},
        {"message", "The helper does not know the request \"exists\". Update the helper."}}},
      {{{"op", "Hello"}, {"session", "s"}},
       {{"code", "generic"},
        {"message", "The helper does not know the request \"Hello\". Update the helper."}}},
      {{{"op", "open"}, {"kind", "sftp"}, {"host", "unreachable"}},
       {{"code", "generic"},
        {"message", "The server refused the connection. Check the address and the port."}}},
      {{{"op", "remove"}, {"session", "s"}, {"path", "/none"}},
       {{"code", "generic"}, {"message", "The file or folder was not found."}}},
  };
  std::int64_t id = 10;
  for (auto& c : cases) {
    c.body["id"] = ++id;
    auto [reply, events] = request(c.body);
    EXPECT_EQ(reply, json({{"id", id}, {"ok", false}, {"error", c.error}})) << c.body;
    EXPECT_TRUE(events.empty());
  }
  // The failed open under "s"'s name did not touch it: "s" is still open.
  auto [reply, events] = request({{"id", 30}, {"op", "mkdir"}, {"session", "s"}, {"path", "/d"}});
  EXPECT_EQ(reply, json({{"id", 30}, {"ok", true}}));
}

TEST_F(ServerTest, ControlCharactersInWhatGoesToAServerAreRefused) {
  open("s");
  struct {
    json body;
    std::string message;
  } cases[] = {
      {{{"op", "open"}, {"kind", "ftp"}, {"host", std::string("127.0.0.1\0.example.com", 22)}},
       "The server address \"127.0.0.1\\x00.example.com\" holds a control character."},
      {{{"op", "open"}, {"kind", "sftp"}, {"host", "h\r\n"}},
       "The server address \"h\\r\\n\" holds a control character."},
      {{{"op", "open"}, {"kind", "ftp"}, {"host", "h"}, {"user", "ann\x7f"}},
       "The user name \"ann\\x7f\" holds a control character."},
      {{{"op", "open"}, {"kind", "sftp"}, {"host", "h"}, {"keyPath", "/k\x1b"}},
       "The key file path \"/k\\x1b\" holds a control character."},
      {{{"op", "stat"}, {"session", "s"}, {"path", "/a\tb"}},
       "The path \"/a\\tb\" holds a control character."},
      {{{"op", "remove"}, {"session", "s"}, {"path", std::string("/victim\0", 8)}, {"dir", true}},
       "The path \"/victim\\x00\" holds a control character."},
      {{{"op", "rename"}, {"session", "s"}, {"from", "/a"}, {"to", "/b\n"}},
       "The path \"/b\\n\" holds a control character."},
      {{{"op", "write"}, {"session", "s"}, {"path", "/up\x01"}},
       "The path \"/up\\x01\" holds a control character."},
  };
  std::int64_t id = 70;
  for (auto& c : cases) {
    c.body["id"] = ++id;
    // Rows that open a connection name no session and get "t", so that an open that wrongly
    // succeeded would not replace "s".
    c.body["session"] = c.body.value("session", "t");
    auto [reply, events] = request(c.body);
    EXPECT_EQ(
        reply,
        json({{"id", id}, {"ok", false}, {"error", {{"code", "generic"}, {"message", c.message}}}}))
        << c.body;
    EXPECT_TRUE(events.empty());
  }
  // Nothing reached a backend: no connection was made, no file written.
  {
    std::lock_guard lock(configsMu_);
    // The one entry is from the open at the top of this test.
    EXPECT_EQ(configs_.size(), 1u);
  }
  EXPECT_EQ(file("/up\x01"), std::nullopt);
  // C1 controls and other characters pass.
  auto [reply, events] = request(
      {{"id", 90}, {"op", "open"}, {"session", "t"}, {"kind", "ftp"}, {"host", "h\u0085\u00e9"}});
  EXPECT_EQ(reply.at("ok"), true) << reply;
  // The structured bindings name the members of the returned pair, so std::tie can assign the next
  // result to them.
  std::tie(reply, events) =
      request({{"id", 91}, {"op", "stat"}, {"session", "s"}, {"path", "/caf\u00e9 \u0085 \u2028"}});
  EXPECT_EQ(reply.at("ok"), true) << reply;
}

TEST_F(ServerTest, ReopenReplacesThenClosesAndCloseOfUnknownNameSucceeds) {
  open("s", "first");
  auto [reply, events] =
      request({{"id", 2}, {"op", "open"}, {"session", "s"}, {"kind", "sftp"}, {"host", "second"}});
  EXPECT_EQ(reply.at("note"), "second");
  EXPECT_EQ(reply.at("home"), "/home/second");
  // The replaced backend must be closed by the time the reply to the second open is out, since
  // nothing is waited for here.
  EXPECT_EQ(underStore([](auto& s) { return s.backendCloses; }), 1);
  std::tie(reply, events) = request({{"id", 3}, {"op", "close"}, {"session", "s"}});
  EXPECT_EQ(reply, json({{"id", 3}, {"ok", true}}));
  EXPECT_EQ(underStore([](auto& s) { return s.backendCloses; }), 2);
  std::tie(reply, events) = request({{"id", 4}, {"op", "close"}, {"session", "never"}});
  EXPECT_EQ(reply, json({{"id", 4}, {"ok", true}}));
  std::tie(reply, events) = request({{"id", 5}, {"op", "stat"}, {"session", "s"}});
  EXPECT_EQ(reply.at("error").at("code"), "session");
}

TEST_F(ServerTest, ListSendsBatchesBeforeTheReply) {
  open("s");
  // The numbers run from 10000 to 11199, all with five digits, so the sorted order of the map is
  // also the numeric one and "f10000" comes first.
  for (int i = 0; i < 1200; ++i) putFile("/big/f" + std::to_string(10000 + i), "x");
  auto [reply, events] = request({{"id", 7}, {"op", "list"}, {"session", "s"}, {"path", "/big"}});
  EXPECT_EQ(reply, json({{"id", 7}, {"ok", true}}));
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const json& e : events) {
    EXPECT_EQ(e.at("event"), "entries");
    sizes.push_back(e.at("entries").size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  // Only four of an entry's fields appear here; the empty string and the last false that the
  // backend filled in are left out of the frame.
  EXPECT_EQ(events[0].at("entries")[0], json({{"n", "f10000"}, {"d", false}, {"s", 1}, {"t", 0}}));

  std::tie(reply, events) =
      request({{"id", 8}, {"op", "list"}, {"session", "s"}, {"path", "/empty"}});
  EXPECT_EQ(reply, json({{"id", 8}, {"ok", true}}));
  EXPECT_TRUE(events.empty());
}

TEST_F(ServerTest, StatOfMissingAndExistingPaths) {
  open("s");
  putFile("/a", "12345");
  auto [reply, events] = request({{"id", 4}, {"op", "stat"}, {"session", "s"}, {"path", "/no"}});
  // A missing path is a successful stat with "exists" false, so a caller need not tell an absent
  // file from a failure.
  EXPECT_EQ(reply, json({{"id", 4}, {"ok", true}, {"exists", false}, {"dir", false}, {"size", 0}}));
  std::tie(reply, events) = request({{"id", 5}, {"op", "stat"}, {"session", "s"}, {"path", "/a"}});
  EXPECT_EQ(reply, json({{"id", 5}, {"ok", true}, {"exists", true}, {"dir", false}, {"size", 5}}));
}

TEST_F(ServerTest, ACrashingRequestIsAnsweredAndTheHostGoesOn) {
  open("s");
  auto [reply, events] = request({{"id", 6}, {"op", "stat"}, {"session", "s"}, {"path", "/throw"}});
  EXPECT_EQ(reply, json({{"id", 6},
                         {"ok", false},
                         {"error", {{"code", "generic"}, {"message", "internal error: boom"}}}}));
  // The same session must still work after the exception. "/" is not in the store, but a stat of a
  // missing path succeeds too.
  std::tie(reply, events) = request({{"id", 7}, {"op", "stat"}, {"session", "s"}, {"path", "/"}});
  EXPECT_EQ(reply.at("ok"), true);
}

TEST_F(ServerTest, NullAndEmptyBodiesAreRequestsWithoutSession) {
  for (const char* body : {"null", "{}"}) {
    in_.append(frameOf(json::parse(body)));
    // A body without an id is answered under id 0. The session is looked at before the empty
    // request name, hence the error checked below.
    auto [reply, events] = replyTo(0);
    EXPECT_EQ(reply.at("error").at("code"), "session") << body;
  }
}

// ---- downloads ---------------------------------------------------------------------

TEST_F(ServerTest, ReadSendsOneDataEventPerCreditToken) {
  open("s");
  const std::string data = randomBytes(2 * kChunkBytes + 1000, 1);
  putFile("/f", data);
  // Two tokens pay for the two whole chunks; the last 1000 bytes need a third. The meta event
  // costs none.
  send({{"id", 9}, {"op", "read"}, {"session", "s"}, {"path", "/f"}, {"credit", 2}});
  EXPECT_EQ(out_.next(),
            json({{"id", 9}, {"event", "meta"}, {"size", data.size()}, {"resumed", false}}));
  std::string got = decodeB64(out_.next());
  got += decodeB64(out_.next());
  EXPECT_EQ(got.size(), 2 * kChunkBytes);
  // Without a token the third event cannot go out: the hello reply comes first.
  sync();
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.size() << " frames before the hello reply";
  // "n" 0 still grants one token.
  send({{"op", "credit"}, {"target", 9}, {"n", 0}});
  auto [reply, events] = replyTo(9);
  ASSERT_EQ(events.size(), 1u);
  got += decodeB64(events[0]);
  EXPECT_EQ(reply, json({{"id", 9}, {"ok", true}, {"bytes", data.size()}}));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings in full when they
  // differ.
  EXPECT_TRUE(got == data) << sameUntil(got, data);
}

TEST_F(ServerTest, ReadChunkingSkippingAndCredit) {
  open("s");
  struct {
    // request() grants no further credit, so a row needing more events than its first credit would
    // stall until the patience runs out. A credit below 1 means the default. In "skipAcrossChunks"
    // 20 of kChunkBytes + 10 bytes are dropped; dropped bytes take no room in the chunk, so the
    // rest fits in one of kChunkBytes - 10 rather than two.
    const char* name;
    std::size_t size;
    std::int64_t offset, credit;
    bool resumable;
    std::vector<std::size_t> chunks;  // data event sizes; at most the credit
  } cases[] = {
      {"empty", 0, 0, 0, true, {}},
      {"exactlyOneChunk", kChunkBytes, 0, 0, true, {kChunkBytes}},
      {"oneByteMore", kChunkBytes + 1, 0, 0, true, {kChunkBytes, 1}},
      {"skipWhenNotResumed", 5000, 1000, 0, false, {4000}},
      {"skipAcrossChunks", kChunkBytes + 10, 20, 0, false, {kChunkBytes - 10}},
      {"noSkipWhenResumed", 5000, 1000, 0, true, {4000}},
      {"offsetBeyondEnd", 500, 1000, 0, false, {}},
      {"creditAboveCapacity",
       3 * kChunkBytes,
       0,
       100'000,
       true,
       {kChunkBytes, kChunkBytes, kChunkBytes}},
      {"negativeCreditMeansEight", 8 * kChunkBytes, 0, -5, true,
       std::vector<std::size_t>(8, kChunkBytes)},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id serves as the seed, so the rows differ in content and bytes left from an earlier one
    // would be noticed.
    const std::string data = randomBytes(c.size, static_cast<unsigned>(id));
    putFile("/f", data);
    underStore([&](auto& s) { return s.resumable = c.resumable; });
    auto [reply, events] = request({{"id", ++id},
                                    {"op", "read"},
                                    {"session", "s"},
                                    {"path", "/f"},
                                    {"offset", c.offset},
                                    {"credit", c.credit}});
    ASSERT_FALSE(events.empty());
    // The size stays that of the whole file even when the download starts at an offset.
    EXPECT_EQ(events[0], json({{"id", id},
                               {"event", "meta"},
                               {"size", c.size},
                               {"resumed", c.resumable && c.offset > 0}}));
    std::string got;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i].at("event"), "data");
      std::string chunk = decodeB64(events[i]);
      sizes.push_back(chunk.size());
      got += chunk;
    }
    EXPECT_EQ(sizes, c.chunks);
    // With 500 bytes and offset 1000 this is 500, so the expected rest is empty and the reply
    // counts 0 bytes.
    const std::size_t from = std::min(data.size(), static_cast<std::size_t>(c.offset));
    EXPECT_TRUE(got == data.substr(from)) << sameUntil(got, data.substr(from));
    EXPECT_EQ(reply, json({{"id", id}, {"ok", true}, {"bytes", data.size() - from}}));
  }
}

TEST_F(ServerTest, TheDefaultCreditIsEightEvents) {
  open("s");
  putFile("/f", randomBytes(10 * kChunkBytes, 2));
  send({{"id", 9}, {"op", "read"}, {"session", "s"}, {"path", "/f"}});
  for (int i = 0; i < 9; ++i) out_.next();  // meta and eight data events
  sync();
  EXPECT_TRUE(unexpected_.empty());
  // A grant far beyond the queue's capacity fills it and does not hold up the loop.
  send({{"op", "credit"}, {"target", 9}, {"n", std::numeric_limits<std::int64_t>::max()}});
  auto [reply, events] = replyTo(9);
  // Ten chunks less the eight taken above.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(reply.at("bytes"), 10 * kChunkBytes);
}

TEST_F(ServerTest, CancelEndsADownloadWaitingForCreditOrForTheServer) {
  open("s");
  putFile("/f", randomBytes(3 * kChunkBytes, 3));
  send({{"id", 9}, {"op", "read"}, {"session", "s"}, {"path", "/f"}, {"credit", 1}});
  out_.next();
  out_.next();
  send({{"op", "cancel"}, {"target", 9}});
  auto [reply, events] = replyTo(9);
  EXPECT_EQ(reply, json({{"id", 9}, {"ok", false}, {"error", kCancelled}}));
  // At least one, because the after-function and opRead may both close the stream.
  EXPECT_GE(underStore([](auto& s) { return s.streamCloses; }), 1);

  // A read that waits on the server ends when the tie closes its stream.
  send({{"id", 10}, {"op", "read"}, {"session", "s"}, {"path", "/block"}});
  EXPECT_EQ(out_.next().at("event"), "meta");
  send({{"op", "cancel"}, {"target", 10}});
  // The closed stream makes the read fail with a connection error, but opRead looks at the context
  // first, so the reply tells of the cancel.
  std::tie(reply, events) = replyTo(10);
  EXPECT_EQ(reply, json({{"id", 10}, {"ok", false}, {"error", kCancelled}}));
  // Control messages for a request that has answered do nothing.
  send({{"op", "cancel"}, {"target", 10}});
  send({{"op", "credit"}, {"target", 10}, {"n", 3}});
  sync();
  EXPECT_TRUE(unexpected_.empty());
}

// A stream that fails ends the download with its own error, after the whole chunks
// before the failure, and not as a cancel.
TEST_F(ServerTest, AReadErrorEndsTheDownloadAfterTheChunksBeforeIt) {
  open("s");
  const std::string data = randomBytes(2 * kChunkBytes + 5, 4);
  putFile("/broken", data);
  auto [reply, events] =
      request({{"id", 9}, {"op", "read"}, {"session", "s"}, {"path", "/broken"}, {"credit", 8}});
  std::string got;
  // Starts at 1 to pass over the meta event. The last 5 bytes were collected but not sent: opRead
  // flushes the part chunk only after a copy that succeeded.
  for (std::size_t i = 1; i < events.size(); ++i) got += decodeB64(events[i]);
  // The whole chunks; the part chunk before the error is not sent.
  const std::string whole = data.substr(0, 2 * kChunkBytes);
  EXPECT_TRUE(got == whole) << sameUntil(got, whole);
  EXPECT_EQ(reply.at("ok"), false);
  EXPECT_NE(reply.at("error").at("code"), "cancelled") << reply;
}

TEST_F(ServerTest, ReadOfAMissingFileSendsNoEvent) {
  open("s");
  // opRead returns before the meta event when the open fails, so the reply is the only frame.
  auto [reply, events] = request({{"id", 9}, {"op", "read"}, {"session", "s"}, {"path", "/no"}});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(reply.at("error").at("message"), "The file or folder was not found.");
}

// ---- uploads -----------------------------------------------------------------------

TEST_F(ServerTest, WriteAcknowledgesEachChunkAfterWritingIt) {
  open("s");
  // Line breaks anywhere in a chunk's text are allowed, after the padding too: "klmnopq".
  const std::string wrapped = "a2\nxt\r\nbm9wcQ==\r\n";
  // The first piece of the wrapped text, "a2\nx", does not decode, so writeChunk() joins the rest
  // into "a2xtbm9wcQ==". Its three groups give 3, 3 and 1 bytes, the 7 of the last ack.
  std::int64_t id = 10;
  // "/up" has its bytes decoded straight into the lent space, while "/narrow" takes the way
  // through the three-byte buffer and write().
  for (const char* path : {"/up", "/narrow"}) {
    SCOPED_TRACE(path);
    send({{"id", ++id}, {"op", "write"}, {"session", "s"}, {"path", path}});
    EXPECT_EQ(out_.next(), json({{"id", id}, {"event", "ready"}}));
    // The empty text is a chunk too and gets its ack with 0 bytes, so a sender can count one ack
    // for each chunk sent.
    for (const std::string& text : {b64("abcd"), b64("efgh"), b64(""), b64("ij"), wrapped}) {
      send({{"op", "chunk"}, {"target", id}, {"b64", text}});
    }
    send({{"op", "end"}, {"target", id}});
    auto [reply, events] = replyTo(id);
    std::vector<json> acks;
    for (int bytes : {4, 4, 0, 2, 7})
      acks.push_back({{"id", id}, {"event", "ack"}, {"n", 1}, {"bytes", bytes}});
    EXPECT_EQ(events, acks);
    // 4 + 4 + 0 + 2 + 7 bytes.
    EXPECT_EQ(reply, json({{"id", id}, {"ok", true}, {"bytes", 17}}));
    EXPECT_EQ(file(path), "abcdefghijklmnopq");
  }
}

TEST_F(ServerTest, ChunksSentBeforeReadyAreWrittenAfterIt) {
  open("s");
  send({{"id", 12}, {"op", "write"}, {"session", "s"}, {"path", "/up"}});
  // May arrive before openWrite() has returned. It then waits in the request's queue, from which
  // opWrite takes chunks only after its ready event.
  send({{"op", "chunk"}, {"target", 12}, {"b64", b64("early")}});
  send({{"op", "end"}, {"target", 12}});
  auto [reply, events] = replyTo(12);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("event"), "ready");
  EXPECT_EQ(events[1].at("bytes"), 5);
  EXPECT_EQ(reply.at("bytes"), 5);
  EXPECT_EQ(file("/up"), "early");
}

TEST_F(ServerTest, AnUploadThatFailsIsAbortedAndItsFileDeleted) {
  open("s");
  struct {
    const char* name;
    // Pieces are four characters long here. "QQ==QUJD" fails at its first piece, which ends in
    // padding while more text follows. "QUJDRA=" first commits "ABC" and then fails on the three
    // characters "RA=", so bytes of a bad chunk may already be in the file when the upload is
    // aborted.
    std::vector<json> after;  // control messages after two good chunks
    bool refuseClose;
    json error;
  } cases[] = {
      {"cancel", {{{"op", "cancel"}}}, false, kCancelled},
      {"notBase64", {{{"op", "chunk"}, {"b64", "!!"}}}, false, kCancelled},
      // Each piece of this text would decode on its own.
      {"paddingInside", {{{"op", "chunk"}, {"b64", "QQ==QUJD"}}}, false, kCancelled},
      {"cutShort", {{{"op", "chunk"}, {"b64", "QUJDRA="}}}, false, kCancelled},
      {"refusedAtClose",
       {{{"op", "end"}}},
       true,
       {{"code", "generic"}, {"message", "The server has no more room: Quota exceeded"}}},
  };
  std::int64_t id = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    underStore([&](auto& s) {
      s.refuseClose = c.refuseClose;
      // The store is shared by the rows, so the count starts again for each.
      s.uploadDeletions = 0;
      return 0;
    });
    send({{"id", ++id}, {"op", "write"}, {"session", "s"}, {"path", "/up"}});
    for (std::string_view part : {"ab", "cd"}) {
      send({{"op", "chunk"}, {"target", id}, {"b64", b64(part)}});
    }
    // Both chunks are in the file before the failure comes.
    EXPECT_EQ(out_.next().at("event"), "ready");
    EXPECT_EQ(out_.next().at("event"), "ack");
    EXPECT_EQ(out_.next().at("event"), "ack");
    for (json& m : c.after) {
      m["target"] = id;
      send(m);
    }
    auto [reply, events] = replyTo(id);
    // The chunk that failed gets no ack; the two acks of the good ones were taken above.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(reply, json({{"id", id}, {"ok", false}, {"error", c.error}}));
    EXPECT_EQ(file("/up"), std::nullopt);
    // Exactly one, although a cancel can call abort() twice: from the after-function and from
    // opWrite as it gives up.
    EXPECT_EQ(underStore([](auto& s) { return s.uploadDeletions; }), 1);
  }
  // openWrite fails: no ready event.
  auto [reply, events] =
      request({{"id", 30}, {"op", "write"}, {"session", "s"}, {"path", "/refused"}});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(reply.at("error").at("message"), "The server does not accept this name: bad name");
}

// ---- the read loop and the tables --------------------------------------------------

TEST_F(ServerTest, ChunksForARequestThatTakesNoneAreDroppedWithoutWaiting) {
  open("s");
  putFile("/f", randomBytes(4 * kChunkBytes, 6));
  // A download waiting for credit and a stat waiting on its server take no chunks:
  // far more than a queue holds go to each, and the loop still answers at once.
  send({{"id", 40}, {"op", "stat"}, {"session", "s"}, {"path", "/gate"}});
  send({{"id", 41}, {"op", "read"}, {"session", "s"}, {"path", "/f"}, {"credit", 1}});
  // The stat sends nothing while it hangs on the gate, so the next frames can only be the
  // download's.
  EXPECT_EQ(out_.next().at("event"), "meta");
  EXPECT_EQ(out_.next().at("event"), "data");
  for (std::int64_t target : {40, 41}) {
    for (int i = 0; i < 80; ++i) send({{"op", "chunk"}, {"target", target}, {"b64", b64("x")}});
    send({{"op", "end"}, {"target", target}});
  }
  // A loop held up by a full queue would never reach this hello, and the wait for its reply would
  // time out.
  sync(42);
  EXPECT_TRUE(unexpected_.empty());
  send({{"op", "cancel"}, {"target", 41}});
  auto [reply, events] = replyTo(41);
  EXPECT_EQ(reply.at("error"), kCancelled);
  store_.gate.fire();
  EXPECT_EQ(replyTo(40).first.at("ok"), true);
}

TEST_F(ServerTest, AnUploadThatLeftItsLoopNoLongerHoldsTheReadLoop) {
  open("s");
  // The upload's Close waits on the gate: once it has taken its "end", the chunks
  // behind it, more than its queue holds, are never read.
  send({{"id", 43}, {"op", "write"}, {"session", "s"}, {"path", "/gate"}});
  EXPECT_EQ(out_.next().at("event"), "ready");
  send({{"op", "end"}, {"target", 43}});
  for (int i = 0; i < 80; ++i) send({{"op", "chunk"}, {"target", 43}, {"b64", b64("x")}});
  // The upload is still inside close() now. opWrite ended its intake before calling it, which is
  // what lets the loop get past the 80 chunks.
  sync(44);
  EXPECT_TRUE(unexpected_.empty());
  store_.gate.fire();
  auto [reply, events] = replyTo(43);
  // Chunks behind the "end" are neither written nor counted.
  EXPECT_EQ(reply, json({{"id", 43}, {"ok", true}, {"bytes", 0}}));
}

TEST_F(ServerTest, ARequestUnderTheIdOfARunningOneIsRefusedAndTheRunningOneKeepsIt) {
  open("s");
  putFile("/f", randomBytes(2 * kChunkBytes, 4));
  putFile("/g", randomBytes(3 * kChunkBytes, 5));
  // Three running requests, each waiting on what only its control messages bring.
  send({{"id", 50}, {"op", "read"}, {"session", "s"}, {"path", "/f"}, {"credit", 1}});
  EXPECT_EQ(out_.next().at("event"), "meta");
  EXPECT_EQ(out_.next().at("event"), "data");
  send({{"id", 51}, {"op", "read"}, {"session", "s"}, {"path", "/g"}, {"credit", 1}});
  EXPECT_EQ(out_.next().at("event"), "meta");
  EXPECT_EQ(out_.next().at("event"), "data");
  send({{"id", 52}, {"op", "write"}, {"session", "s"}, {"path", "/up"}});
  EXPECT_EQ(out_.next(), json({{"id", 52}, {"event", "ready"}}));

  // A second request under each id gets its own error reply at once, and nothing
  // of it runs.
  const auto taken = [](std::int64_t id) {
    // The message names the id, so the texts differ between the three requests.
    return json({{"code", "generic"},
                 {"message", "A request with the id " + std::to_string(id) +
                                 " is still running. Give each request an id of its own."}});
  };
  // Each element is wrapped in json() so that the braces form a list of json values over which the
  // loop can run.
  for (const json& second : {
           json({{"id", 50}, {"op", "stat"}, {"session", "s"}, {"path", "/f"}}),
           json({{"id", 51}, {"op", "read"}, {"session", "s"}, {"path", "/f"}}),
           json({{"id", 52}, {"op", "write"}, {"session", "s"}, {"path", "/other"}}),
       }) {
    send(second);
    const std::int64_t id = second.at("id");
    EXPECT_EQ(out_.next(), json({{"id", id}, {"ok", false}, {"error", taken(id)}})) << second;
  }
  // openWrite() would have created the file at once, even without a chunk, so its absence shows
  // that the second upload was not started.
  EXPECT_EQ(file("/other"), std::nullopt);

  // The running ones still get their credit, their cancel and their chunks.
  send({{"op", "credit"}, {"target", 50}});
  // A credit message without "n" still brings the token that the second and last chunk needs.
  auto [reply, events] = replyTo(50);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(reply, json({{"id", 50}, {"ok", true}, {"bytes", 2 * kChunkBytes}}));
  send({{"op", "cancel"}, {"target", 51}});
  std::tie(reply, events) = replyTo(51);
  EXPECT_EQ(reply, json({{"id", 51}, {"ok", false}, {"error", kCancelled}}));
  send({{"op", "chunk"}, {"target", 52}, {"b64", b64("mine")}});
  send({{"op", "end"}, {"target", 52}});
  std::tie(reply, events) = replyTo(52);
  EXPECT_EQ(reply, json({{"id", 52}, {"ok", true}, {"bytes", 4}}));
  EXPECT_EQ(file("/up"), "mine");

  // An id is free again as soon as its request has replied.
  for (std::int64_t id : {50, 51, 52}) {
    std::tie(reply, events) =
        request({{"id", id}, {"op", "stat"}, {"session", "s"}, {"path", "/up"}});
    EXPECT_EQ(reply.at("ok"), true) << reply;
  }
}

TEST_F(ServerTest, AFailedWriteCancelsEveryRequest) {
  open("s");
  putFile("/f", randomBytes(3 * kChunkBytes, 7));
  send({{"id", 60}, {"op", "read"}, {"session", "s"}, {"path", "/f"}, {"credit", 1}});
  EXPECT_EQ(out_.next().at("event"), "meta");
  EXPECT_EQ(out_.next().at("event"), "data");
  out_.breakPipe();
  // Its reply cannot be written: the download waiting for credit is cancelled, and its
  // stream closed, while the input is still open.
  send({{"id", 61}, {"op", "hello"}});
  // No frame can arrive through the broken pipe, so the store is polled instead of waiting for a
  // reply.
  const auto deadline = steadyClock::now() + kPatience;
  while (underStore([](auto& s) { return s.streamCloses; }) == 0 && steadyClock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(underStore([](auto& s) { return s.streamCloses; }), 1);
}

TEST_F(ServerTest, AMessageOverTheLimitFailsOnlyItsOwnRequest) {
  open("s");
  // 20,000 characters of six bytes make 120,000 per name, so the 30 entries come to about 3.6 MB
  // of text.
  const std::string longName(20'000, '<');  // six bytes each once escaped
  for (int i = 0; i < 30; ++i) putFile("/wide/" + longName + std::to_string(i), "x");
  // The name alone is as long as the limit, so the text around it takes the message over.
  putFile("/huge/" + std::string(kMaxOutgoingText, 'n'), "x");
  struct {
    json request;
    std::size_t entries;  // in all the events
    std::string message;  // how the error reply's message begins; empty: success
  } cases[] = {
      // 30 entries of 120 kB: each event holds as many as fit.
      {{{"op", "list"}, {"path", "/wide"}}, 30, ""},
      // One entry over the limit on its own.
      {{{"op", "list"}, {"path", "/huge"}}, 0, "message of "},
      // The error message quotes the request's name, which is megabytes long.
      {{{"op", std::string(2 << 20, 'q')}}, 0, "The helper does not know the request \"qqq"},
  };
  std::int64_t id = 60;
  for (auto& c : cases) {
    c.request["id"] = ++id;
    c.request["session"] = "s";
    auto [reply, events] = request(c.request);
    std::size_t entries = 0;
    for (const json& e : events) entries += e.at("entries").size();
    EXPECT_EQ(entries, c.entries);
    if (c.message.empty()) {
      EXPECT_EQ(reply.at("ok"), true) << reply;
      // The backend hands over all 30 entries in one batch, being fewer than 500, so it is the
      // server that divides them among events.
      EXPECT_GE(events.size(), 4u);
    } else {
      const std::string message = reply.at("error").at("message");
      EXPECT_TRUE(message.starts_with(c.message)) << message.substr(0, 100);
      // The request's name is 2 << 20, or 2,097,152, bytes long, so the reply must have cut it.
      EXPECT_LT(message.size(), 200u);
    }
  }
  EXPECT_LE(out_.largest(), kMaxOutgoingText);
  // Nothing else was cancelled.
  putFile("/a", "12345");
  auto [reply, events] = request({{"id", 70}, {"op", "stat"}, {"session", "s"}, {"path", "/a"}});
  EXPECT_EQ(reply.at("size"), 5);
}

TEST_F(ServerTest, TheEndOfInputStopsInOrder) {
  open("a");
  open("b");
  putFile("/f", randomBytes(3 * kChunkBytes, 5));
  send({{"id", 70}, {"op", "read"}, {"session", "a"}, {"path", "/f"}, {"credit", 1}});
  out_.next();
  out_.next();
  // The end of input is the normal way to stop, so run() returns success and not an error.
  EXPECT_TRUE(stopInput());
  auto [reply, events] = replyTo(70);
  EXPECT_EQ(reply, json({{"id", 70}, {"ok", false}, {"error", kCancelled}}));
  EXPECT_TRUE(server_->requestsFinished());
  // One for each of the two sessions, though only "a" had a request running.
  EXPECT_EQ(underStore([](auto& s) { return s.backendCloses; }), 2);
}

TEST_F(ServerTest, TheOrderlyStopGivesUpOnARequestThatHangs) {
  open("s");
  send({{"id", 80}, {"op", "stat"}, {"session", "s"}, {"path", "/gate"}});
  // The reply shows that the loop has read past the stat, so the request is under way when the
  // input ends.
  sync();
  // Taken before the input closes, so the measured time covers the whole stop.
  const auto began = steadyClock::now();
  EXPECT_TRUE(stopInput());
  // The grace period is the lower bound; no upper bound is asserted on a busy machine.
  EXPECT_GE(steadyClock::now() - began, kShutdownGrace);
  EXPECT_FALSE(server_->requestsFinished());
  // The session's backend is closed even though a request is still inside it.
  EXPECT_EQ(underStore([](auto& s) { return s.backendCloses; }), 1);
  // Released now, the stat still answers (the pipe works) and the server can go.
  store_.gate.fire();
  // Waiting for this reply also makes sure that the stat has finished with the store before
  // teardown begins.
  EXPECT_EQ(replyTo(80).first.at("ok"), true);
}

}  // namespace
}  // namespace tavik
