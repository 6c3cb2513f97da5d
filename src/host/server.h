// The request server: host mode of the program.
//
// One read loop takes frames from the browser, handles the control messages
// ("hello", "cancel", "credit", "chunk", "end") on the spot and starts every other
// message as a request on a thread of its own. Each request sends its events and
// then exactly one reply; its id tags them all. The server owns the table of open
// sessions (name -> backend) and the table of running requests (id -> operation),
// and stops in order when its input ends. Ids are unique among running requests: a
// request under the id of one that is running is refused with an error reply, and
// an id is free again just before its request's reply goes out.
//
// Threading: run() is called once, on the main thread. Request threads and the
// read loop share the two tables under one mutex, held only for the table access
// itself, never while sending or calling a backend. Everything else a request
// touches is its own, except its operation's queues, which are the hand-over from
// the read loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "host/json_encoder.h"
#include "host/protocol.h"
#include "remote/backend.h"

namespace tavik {

// The version text of the program: the version command and the hello reply. The
// build defines it from the project's version in CMakeLists.txt.
inline constexpr std::string_view kVersion = HELPER_VERSION;
// The protocol generation the hello reply announces.
inline constexpr int kProtocolVersion = 1;

// Bytes of the file per data event of a download (262,144 characters of base64).
inline constexpr std::size_t kChunkBytes = 196'608;
// Data events a download may send before the extension grants more, when the
// request names no positive credit.
inline constexpr std::int64_t kDefaultCredit = 8;
// The memory of chunk frames kept for reuse once their uploads are done with them: a
// window of chunks in flight, as the extension sends them.
inline constexpr std::size_t kSpareChunkFrameBytes = 16u << 20;
// How long the orderly stop waits for running requests.
inline constexpr steadyClock::duration kShutdownGrace = std::chrono::seconds(3);

// Connects a backend of one family ("ftp"/"ftps", or "sftp").
using openerFunc =
    std::function<result<std::unique_ptr<backend>>(const contextPtr&, const connectConfig&)>;

// The backends the server connects: the program's mode hands it openFTP and openSFTP,
// a test a backend of its own. An opener left empty (a build without the network
// backends) answers an open of its family with opError "generic" "The helper does not
// do \"<kind>\" connections."
struct backendOpeners {
  openerFunc ftp;
  openerFunc sftp;
};

struct operation;  // one running request (server_request.h)

// The result members of a successful request (none: a reply with only id and ok).
using resultMap = json::object;

class server {
 public:
  // A server that writes its frames to `out`, which must outlive it, and connects the
  // backends of `openers`. Fresh root context, empty tables.
  server(outputStream& out, backendOpeners openers);
  // Cancels the root context and waits until every request thread has finished.
  // A request stuck in a backend that ignores both its context and close() keeps
  // the destructor waiting; host mode ends the process instead (see
  // requestsFinished()).
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The read loop. Reads frames from `in` until it ends or fails, drops the ones
  // that do not decode, dispatches the others, then stops in order (shutdown).
  // Returns success when the input simply ended (also inside a frame), else the read
  // error ("message of 33554433 bytes is too large").
  status run(inputStream& in);

  // After run(): whether every request thread had finished within the orderly stop's
  // grace period. When false, threads are still running and may use the server.
  bool requestsFinished() const { return requestsFinished_; }

  // Replies and events. ok and fail drop a send error (send has already cancelled
  // the root context); event returns it. Callable from any thread. (This fail hides
  // the free one inside the members, which write tavik::fail for that.)
  void ok(std::int64_t id, resultMap result);
  void fail(std::int64_t id, const error& err);
  status event(std::int64_t id, std::string_view name, json::object fields);
  // Writes one frame. A failed write cancels the root context, which ends every
  // request running now and makes every later one start with an ended context. A
  // message over the outgoing limit is not written and fails with kMessageTooLarge
  // alone: ok and fail then still give the request an error reply.
  status send(const json::value& body);

 private:
  void dispatch(message m, frameReader& frames);
  void hello(std::int64_t id);
  void addCredit(const message& m);
  void handOverChunk(message& m, bool end, frameReader& frames);
  void start(message m);
  void runRequest(message m, std::shared_ptr<operation> op);
  // Runs the request and sends its one reply, its entry in ops_ removed just before.
  void answer(const message& m, const std::shared_ptr<operation>& op);
  void forget(std::int64_t id, const std::shared_ptr<operation>& op) EXCLUDES(mu_);
  status sendEntries(std::int64_t id, std::vector<entry> batch);
  bool shutdown() EXCLUDES(mu_);
  // An upload's chunk keeps the frame it came in past the read loop, until the upload
  // has decoded it; a fresh buffer for every frame would cost the read loop a page
  // fault per page it reads the next frame into. Frames the uploads are done with
  // come back here.
  std::string spareChunkFrame() EXCLUDES(sparesMu_);
  void keepChunkFrame(std::string frame) EXCLUDES(sparesMu_);

  std::shared_ptr<operation> findOperation(std::int64_t id) EXCLUDES(mu_);
  result<std::shared_ptr<backend>> session(const std::string& name) EXCLUDES(mu_);
  // Files `b` under `name` and returns the backend it replaced, if any.
  std::shared_ptr<backend> fileSession(const std::string& name, std::shared_ptr<backend> b)
      EXCLUDES(mu_);
  std::shared_ptr<backend> takeSession(const std::string& name) EXCLUDES(mu_);

  result<resultMap> handle(const contextPtr& ctx, const message& m, operation& op);
  result<resultMap> opOpen(const contextPtr& ctx, const message& m);
  result<resultMap> opRead(const contextPtr& ctx, const message& m, operation& op,
                           const std::shared_ptr<backend>& b);
  result<resultMap> opWrite(const contextPtr& ctx, const message& m, operation& op,
                            const std::shared_ptr<backend>& b);

  writer out_;
  const backendOpeners openers_;
  const contextPtr ctx_;  // root of every request's context; never has a deadline
  waitGroup wg_;          // counts the request tasks
  bool requestsFinished_ = true;

  mutex mu_;
  std::map<std::string, std::shared_ptr<backend>, std::less<>> sessions_ GUARDED_BY(mu_);
  std::map<std::int64_t, std::shared_ptr<operation>> ops_ GUARDED_BY(mu_);

  mutex sparesMu_;
  std::vector<std::string> spareFrames_ GUARDED_BY(sparesMu_);
  std::size_t spareBytes_ GUARDED_BY(sparesMu_) = 0;  // their capacities
};

}  // namespace tavik
