#include "host/server.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/task.h"
#include "base/utf8.h"
#include "host/server_request.h"
#include "host/wire_error.h"
#include "os/sysfs.h"

namespace tavik {
namespace {

// Copies `members` over `base`; a member of the same name replaces the base's.
json::object merged(json::object base, json::object members) {
  for (auto& [key, value] : members) base.insert_or_assign(key, std::move(value));
  return base;
}

result<resultMap> done(const status& st) {
  if (!st) return fail(st.error());
  return resultMap{};
}

connectConfig configOf(const message& m) {
  return connectConfig{m.Kind,    m.Host, m.Port,   m.User,    m.Password,
                       m.KeyPath, m.TLS,  m.NoEPSV, m.Trusted, m.Proxy,
                       m.Agent};
}

// The TLS mode defaults by kind; the port then follows the TLS mode, whether it was
// given or defaulted, so "ftps" with "explicit" and no port gets 21. The backend
// takes a mode it does not know for "auto", so such a mode gets auto's port too
// (port 0 could never connect).
void applyFTPDefaults(connectConfig& cfg) {
  if (cfg.TLS.empty()) cfg.TLS = cfg.Kind == "ftp" ? "auto" : "implicit";
  if (cfg.Port == 0) cfg.Port = cfg.TLS == "implicit" ? 990 : 21;
}

constexpr std::int64_t kSFTPPort = 22;

// Refuses a text that the helper would hand to a server or to the file system when it
// holds a C0 control character or DEL: an extension that checked
// "127.0.0.1\0.example.com" against its allow-list would see one host while the
// helper dials another, and CR and LF end an FTP command. The C1 controls pass, since
// servers may hold names with them.
status refuseControls(std::string_view what, const std::string& text) {
  if (!utf8::hasControl(text)) return {};
  return fail(
      opError("generic", std::string(what) + " " + quote(text) + " holds a control character."));
}

// What an open hands to the server and the file system.
status checkConnectionTexts(const message& m) {
  if (status st = refuseControls("The server address", m.Host); !st) return st;
  if (status st = refuseControls("The user name", m.User); !st) return st;
  return refuseControls("The key file path", m.KeyPath);
}

// An IPv6 address as written, without brackets: hex digits, colons (two at least)
// and dots (an IPv4 tail), then an optional zone after "%" ("fe80::1%eth0").
bool looksLikeIPv6(std::string_view text) {
  const std::string_view addr = text.substr(0, text.find('%'));
  if (addr.size() < text.size() && addr.size() + 1 == text.size()) return false;  // empty zone
  if (std::ranges::count(addr, ':') < 2) return false;
  return std::ranges::all_of(addr, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

// The server address as the backends take it: a name, an IPv4 address or a bare IPv6
// address. Users paste IPv6 addresses from URLs with their brackets ("[::1]"); those
// come off here, once, so that the dial, the TLS name check and the host-key messages
// all see the same address.
result<std::string> bareHost(const std::string& host) {
  auto malformed = [&](std::string_view why) {
    return fail(
        opError("generic", "The server address " + quote(host) + " " + std::string(why) + "."));
  };
  const bool opens = host.front() == '[';
  const std::size_t close = host.find(']');
  if (opens && close != std::string::npos && close + 1 < host.size()) {
    if (host[close + 1] == ':') {
      return malformed("holds a port; give the port in the port field");
    }
    return malformed("has text after its closing bracket");
  }
  if (opens && close == std::string::npos) return malformed("lacks its closing bracket");
  if (!opens && close != std::string::npos) return malformed("lacks its opening bracket");
  if (opens) {
    const std::string inside = host.substr(1, host.size() - 2);
    if (!looksLikeIPv6(inside)) {
      return malformed("has brackets around something other than an IPv6 address");
    }
    return inside;
  }
  if (host.find(':') != std::string::npos && !looksLikeIPv6(host)) {
    return malformed("is neither a name nor an IP address (a port goes in the port field)");
  }
  return host;
}

// The server paths that a request hands to its backend.
status checkServerPaths(const message& m) {
  if (m.Op == "rename") {
    if (status st = refuseControls("The path", m.From); !st) return st;
    return refuseControls("The path", m.To);
  }
  static constexpr std::string_view kPathOps[] = {"list",  "read",  "stat",
                                                  "mkdir", "write", "remove"};
  if (std::ranges::find(kPathOps, m.Op) == std::end(kPathOps)) return {};
  return refuseControls("The path", m.Path);
}

}  // namespace

void operation::grantCredit(std::int64_t tokens) {
  for (std::int64_t i = 0; i < tokens && credit.tryPut({}); ++i) {
  }
}

server::server(outputStream& out, backendOpeners openers)
    : out_(out), openers_(std::move(openers)), ctx_(context::withCancel(context::background())) {}

server::~server() {
  ctx_->cancel();
  wg_.wait();
}

status server::run(inputStream& in) {
  frameReader reader(in);
  error ended = endOfStreamError();
  for (;;) {
    result<std::string_view> body = reader.readMessage();
    if (!body) {
      ended = body.error();
      break;
    }
    // A frame that does not decode is dropped without a word: the extension sees no
    // reply, and the pipe stays in step because the frame was read whole.
    if (std::optional<message> m = decodeMessage(*body)) dispatch(std::move(*m), reader);
  }
  requestsFinished_ = shutdown();
  if (ended.holds(errorKind::kEndOfStream) || ended.holds(errorKind::kUnexpectedEndOfStream)) {
    return {};
  }
  return tavik::fail(ended);
}

void server::dispatch(message m, frameReader& frames) {
  if (m.Op == "hello") {
    hello(m.ID);
  } else if (m.Op == "cancel") {
    if (auto op = findOperation(m.Target)) op->ctx->cancel();
  } else if (m.Op == "credit") {
    addCredit(m);
  } else if (m.Op == "chunk") {
    handOverChunk(m, false, frames);
  } else if (m.Op == "end") {
    handOverChunk(m, true, frames);
  } else {
    start(std::move(m));
  }
}

void server::hello(std::int64_t id) {
  ok(id, {{"version", std::string(kVersion)},
          {"protocol", kProtocolVersion},
          {"os", std::string(sysfs::systemName())},
          {"arch", std::string(sysfs::processorName())}});
}

void server::addCredit(const message& m) {
  std::shared_ptr<operation> op = findOperation(m.Target);
  if (op) op->grantCredit(std::max<std::int64_t>(m.N, 1));
}

void server::handOverChunk(message& m, bool end, frameReader& frames) {
  std::shared_ptr<operation> op = findOperation(m.Target);
  // Only an upload inside its loop takes chunks; for any other request the read loop
  // would wait for room that never comes, and stop answering altogether.
  if (!op || !op->intake || op->intake->done()) return;
  // The upload decodes the chunk on its own thread, straight into its stream.
  chunkMessage chunk;
  chunk.end = end;
  if (!end) {
    chunk.text = std::move(m.B64);
    if (!chunk.text.unescaped) chunk.frame = frames.takeBody(spareChunkFrame());
  }
  // The intake ends when the upload leaves its loop, is cancelled or the host stops:
  // nobody would take the chunk then, and the read loop must not hang on it.
  op->chunks.put(std::move(chunk), *op->intake);
}

std::string server::spareChunkFrame() {
  mutexLock lock(sparesMu_);
  if (spareFrames_.empty()) return {};
  std::string frame = std::move(spareFrames_.back());
  spareFrames_.pop_back();
  spareBytes_ -= frame.capacity();
  return frame;
}

void server::keepChunkFrame(std::string frame) {
  if (frame.capacity() == 0) return;
  mutexLock lock(sparesMu_);
  if (spareBytes_ + frame.capacity() > kSpareChunkFrameBytes) return;
  spareBytes_ += frame.capacity();
  spareFrames_.push_back(std::move(frame));
}

void server::start(message m) {
  auto op = std::make_shared<operation>(context::withCancel(ctx_), m.Op == "write");
  const std::int64_t id = m.ID;
  bool filed = false;
  {
    mutexLock lock(mu_);
    filed = ops_.try_emplace(id, op).second;
  }
  if (!filed) {
    // The id is how cancel, credit and chunks find a request: a second holder would
    // take them from the first, which could then never be cancelled. The running
    // request is left as it is.
    fail(id, opError("generic", "A request with the id " + std::to_string(id) +
                                    " is still running. Give each request an id of its own."));
    op->ctx->cancel();
    return;
  }
  // Counted by the server's own group: nothing of the request outlives the count,
  // and once it is back at zero the server may be destroyed.
  auto started = startTask(
      [this, m = std::move(m), op]() mutable { runRequest(std::move(m), std::move(op)); }, wg_);
  if (!started) {
    // No thread for the request: it is answered here, and the host serves on. The id
    // is free before the reply goes out, as after every request.
    forget(id, op);
    fail(id, wrapError("the request could not start: ", started.error()));
    op->ctx->cancel();
  }
}

void server::runRequest(message m, std::shared_ptr<operation> op) {
  answer(m, op);
  op->ctx->cancel();
}

void server::answer(const message& m, const std::shared_ptr<operation>& op) {
  std::string crash;
  try {
    result<resultMap> result = handle(op->ctx, m, *op);
    // The id is free before the reply goes out: an extension may reuse it as soon as
    // it has the reply, and must not find it still taken.
    forget(m.ID, op);
    if (result) {
      ok(m.ID, std::move(*result));
    } else {
      fail(m.ID, result.error());
    }
    return;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  try {
    forget(m.ID, op);
    fail(m.ID, error("internal error: " + crash));
  } catch (...) {
    // Out of memory while reporting a crash: the request goes without a reply rather
    // than taking the host down.
  }
}

// Removes the entry of `op` only: ids are unique among running requests, but the
// check keeps a request from ever removing another's entry.
void server::forget(std::int64_t id, const std::shared_ptr<operation>& op) {
  mutexLock lock(mu_);
  auto it = ops_.find(id);
  if (it != ops_.end() && it->second == op) ops_.erase(it);
}

bool server::shutdown() {
  ctx_->cancel();
  const bool finished = wg_.waitFor(kShutdownGrace);
  decltype(sessions_) taken;
  {
    mutexLock lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [name, b] : taken) b->close();
  return finished;
}

std::shared_ptr<operation> server::findOperation(std::int64_t id) {
  mutexLock lock(mu_);
  auto it = ops_.find(id);
  return it == ops_.end() ? nullptr : it->second;
}

result<std::shared_ptr<backend>> server::session(const std::string& name) {
  {
    mutexLock lock(mu_);
    auto it = sessions_.find(name);
    if (it != sessions_.end()) return it->second;
  }
  return tavik::fail(opError("session", "The connection to the server is not open."));
}

std::shared_ptr<backend> server::fileSession(const std::string& name, std::shared_ptr<backend> b) {
  mutexLock lock(mu_);
  std::shared_ptr<backend>& slot = sessions_[name];
  std::swap(slot, b);
  return b;
}

std::shared_ptr<backend> server::takeSession(const std::string& name) {
  mutexLock lock(mu_);
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<backend> b = std::move(it->second);
  sessions_.erase(it);
  return b;
}

void server::ok(std::int64_t id, resultMap result) {
  status sent = send(merged({{"id", id}, {"ok", true}}, std::move(result)));
  // The pipe is fine and the request still owes its one reply.
  if (!sent && sent.error().holds(errorKind::kMessageTooLarge)) fail(id, sent.error());
}

void server::fail(std::int64_t id, const error& err) {
  json::object object = wire(err);
  status sent = send(json::object{{"id", id}, {"ok", false}, {"error", object}});
  if (sent || !sent.error().holds(errorKind::kMessageTooLarge)) return;
  // Only a text from elsewhere (a server's, or the extension's own request name) can
  // make an error this long: the reply goes out with it cut short, or failing that as
  // the size error itself.
  if (auto* message = std::get_if<std::string>(&object["message"].v)) *message = shorten(*message);
  if (send(json::object{{"id", id}, {"ok", false}, {"error", std::move(object)}})) return;
  (void)send(json::object{{"id", id}, {"ok", false}, {"error", wire(sent.error())}});
}

// A listing batch as one or more "entries" events, each within the outgoing limit:
// a name of a few kilobytes may take six bytes per byte once escaped, so 500 entries
// can be megabytes. An entry too large on its own fails the listing with the size
// error, and nothing else.
status server::sendEntries(std::int64_t id, std::vector<entry> batch) {
  const std::size_t envelope =
      json::encode(
          json::object{{"id", id}, {"event", "entries"}, {"entries", std::vector<entry>{}}})
          .size();
  std::vector<entry> part;
  std::size_t bytes = envelope;
  std::string encoded;
  for (entry& e : batch) {
    encoded.clear();
    json::encodeEntry(e, encoded);
    if (!part.empty() && bytes + 1 + encoded.size() > kMaxOutgoingText) {
      if (status sent = event(id, "entries", {{"entries", std::move(part)}}); !sent) return sent;
      part.clear();
      bytes = envelope;
    }
    bytes += encoded.size() + (part.empty() ? 0 : 1);
    part.push_back(std::move(e));
  }
  if (part.empty()) return {};
  return event(id, "entries", {{"entries", std::move(part)}});
}

status server::event(std::int64_t id, std::string_view name, json::object fields) {
  return send(merged({{"id", id}, {"event", std::string(name)}}, std::move(fields)));
}

status server::send(const json::value& body) {
  status sent = out_.send(body);
  // A message refused for its size never reached the pipe, which is still in step:
  // only its own request fails. Any other failure is a broken pipe.
  if (!sent && !sent.error().holds(errorKind::kMessageTooLarge)) ctx_->cancel();
  return sent;
}

result<resultMap> server::handle(const contextPtr& ctx, const message& m, operation& op) {
  if (m.Op == "open") return opOpen(ctx, m);
  if (m.Op == "close") {
    if (std::shared_ptr<backend> b = takeSession(m.Session)) b->close();
    return resultMap{};
  }
  // The session comes first: an unknown request on a session that is not open gets
  // the session error.
  result<std::shared_ptr<backend>> found = session(m.Session);
  if (!found) return tavik::fail(found.error());
  const std::shared_ptr<backend>& b = *found;

  if (status st = checkServerPaths(m); !st) return tavik::fail(st.error());

  if (m.Op == "list") {
    return done(b->list(ctx, m.Path, [&](std::vector<entry>&& batch) {
      return sendEntries(m.ID, std::move(batch));
    }));
  }
  if (m.Op == "read") return opRead(ctx, m, op, b);
  if (m.Op == "stat") {
    result<fileInfo> info = b->stat(ctx, m.Path);
    if (!info) return tavik::fail(info.error());
    return resultMap{{"exists", info->Exists}, {"dir", info->Dir}, {"size", info->Size}};
  }
  if (m.Op == "mkdir") return done(b->mkdir(ctx, m.Path));
  if (m.Op == "write") return opWrite(ctx, m, op, b);
  if (m.Op == "remove") return done(b->remove(ctx, m.Path, m.Dir));
  if (m.Op == "rename") return done(b->rename(ctx, m.From, m.To));
  return tavik::fail(opError(
      "generic", "The helper does not know the request \"" + m.Op + "\". Update the helper."));
}

result<resultMap> server::opOpen(const contextPtr& ctx, const message& m) {
  if (m.Host.empty()) return tavik::fail(opError("generic", "There is no server address."));
  if (status st = checkConnectionTexts(m); !st) return tavik::fail(st.error());
  connectConfig cfg = configOf(m);
  result<std::string> host = bareHost(m.Host);
  if (!host) return tavik::fail(host.error());
  cfg.Host = std::move(*host);
  const openerFunc* opener = nullptr;
  if (cfg.Kind == "ftp" || cfg.Kind == "ftps") {
    applyFTPDefaults(cfg);
    opener = &openers_.ftp;
  } else if (cfg.Kind == "sftp") {
    if (cfg.Port == 0) cfg.Port = kSFTPPort;
    opener = &openers_.sftp;
  }
  if (opener == nullptr || !*opener) {
    return tavik::fail(
        opError("generic", "The helper does not do \"" + m.Kind + "\" connections."));
  }

  result<std::unique_ptr<backend>> opened = (*opener)(ctx, cfg);
  if (!opened) return tavik::fail(opened.error());
  std::shared_ptr<backend> b = std::move(*opened);
  // The new backend is filed before the old one is closed, so the name is never
  // without a connection in between.
  if (std::shared_ptr<backend> old = fileSession(m.Session, b)) old->close();
  auto [secure, note] = b->secure();
  return resultMap{{"secure", secure}, {"note", std::move(note)}, {"home", b->home()}};
}

}  // namespace tavik
