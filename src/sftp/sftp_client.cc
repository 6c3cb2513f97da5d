#include "sftp/sftp_client.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavik {

using namespace sftp;

namespace {

constexpr std::uint32_t kProtocolVersion = 3;
// Servers may announce larger limits; more than this per request gains nothing and
// must stay well inside the packet bound.
constexpr std::uint64_t kMaxChunk = 1u << 20;

}  // namespace

void sftpClient::fulfil(pending& p, result<reply> r) {
  {
    std::lock_guard lock(p.mu);
    if (p.outcome) return;
    p.outcome.emplace(std::move(r));
  }
  wakeFor(p).notify_all();
}

sftpClient::sftpClient(std::unique_ptr<sshSession> ssh) : ssh_(std::move(ssh)) {}

sftpClient::~sftpClient() { close(); }

result<std::shared_ptr<sftpClient>> sftpClient::start(const context& ctx,
                                                      std::unique_ptr<sshSession> ssh,
                                                      steadyClock::duration transferIdle) {
  std::shared_ptr<sftpClient> c(new sftpClient(std::move(ssh)));
  c->transferIdle_ = transferIdle;
  // The I/O thread's callbacks reach the client through a plain pointer: the client
  // joins that thread (close) before it goes away.
  sftpClient* self = c.get();
  c->ssh_->start([self] { return self->splitter_.room(); },
                 [self](std::size_t n) { self->onReceived(n); },
                 [self](const error& why) { self->onClosed(why); });
  if (status st = c->handshakeSftp(ctx); !st) {
    c->close();
    return fail(st.error());
  }
  return c;
}

status sftpClient::handshakeSftp(const context& ctx) {
  auto version = std::make_shared<pending>();
  {
    mutexLock lock(mu_);
    version_ = version;
  }
  sftp::packetWriter init(kFxpInit);
  init.u32(kProtocolVersion);
  if (status st = ssh_->send(std::move(init).finish()); !st) return st;
  auto r = wait(*version, ctx);
  if (!r) return fail(r.error());
  auto info = parseVersion(*r);
  if (!info) return fail(info.error());
  if (info->has("limits@openssh.com")) {
    auto req = send(kFxpExtended, [](packetWriter& w) { w.str("limits@openssh.com"); });
    auto lr = wait(*req, ctx);
    if (!lr) return fail(lr.error());
    if (auto limits = parseLimits(*lr)) {
      // The write payload shares the packet with the handle and the headers.
      const std::uint64_t packetRoom = limits->maxPacket > 1024 ? limits->maxPacket - 1024 : 0;
      if (limits->maxRead > 0) readChunk_ = std::min(limits->maxRead, kMaxChunk);
      if (limits->maxWrite > 0) {
        writeChunk_ = std::min({limits->maxWrite, kMaxChunk,
                                packetRoom > 0 ? packetRoom : std::uint64_t{kDefaultChunk}});
      }
    }
  }
  return {};
}

void sftpClient::close() {
  ssh_->close();
  failAll(closedConnectionError());
}

std::shared_ptr<sftpClient::pending> sftpClient::submit(std::uint32_t id,
                                                        sftp::packetBytes packet) {
  return submitBatch({&id, 1}, std::move(packet)).front();
}

std::vector<std::shared_ptr<sftpClient::pending>> sftpClient::submitBatch(
    std::span<const std::uint32_t> ids, sftp::packetBytes packets) {
  std::vector<std::shared_ptr<pending>> ps;
  ps.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    ps.push_back(std::make_shared<pending>());
    ps.back()->id = id;
  }
  {
    mutexLock lock(mu_);
    if (dead_) {
      for (auto& p : ps) p->outcome.emplace(fail(*dead_));
      return ps;
    }
    // Registered before they are sent, so that every reply finds its request.
    for (auto& p : ps) table_.emplace(p->id, p);
  }
  if (status st = ssh_->send(std::move(packets)); !st) {
    {
      mutexLock lock(mu_);
      for (const std::uint32_t id : ids) table_.erase(id);
    }
    for (auto& p : ps) fulfil(*p, fail(st.error()));
  }
  return ps;
}

result<reply> sftpClient::wait(pending& p, const context& ctx, steadyClock::time_point deadline) {
  {
    // No wait at all for an answer that is there already, as most are while reads run
    // ahead: on Windows a wait with a stop token makes and frees a semaphore of the
    // system (its stop callback).
    std::unique_lock lock(p.mu);
    const auto answered = [&] { return p.outcome.has_value(); };
    auto& wake = wakeFor(p);
    const bool got =
        answered() || (deadline == steadyClock::time_point::max()
                           ? wake.wait(lock, ctx.stopToken(), answered)
                           : wake.wait_until(lock, ctx.stopToken(), deadline, answered));
    // Every request has one waiter, so its reply can be moved out.
    if (got) return std::move(*p.outcome);
  }
  forget(p);
  {
    // The answer may have come while the request was being given up.
    std::lock_guard lock(p.mu);
    if (p.outcome) return std::move(*p.outcome);
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail(error(errorKind::kTimeout, "sftp: the server did not answer in time"));
}

void sftpClient::forget(pending& p) {
  mutexLock lock(mu_);
  if (version_.get() == &p) {
    version_.reset();
    return;
  }
  if (auto it = table_.find(p.id); it != table_.end() && it->second.get() == &p) {
    table_.erase(it);
    if (p.closeLateHandle && lateHandles_.size() < kMaxLateHandles) lateHandles_.insert(p.id);
  }
}

void sftpClient::closeLate(const reply& r) {
  auto handle = parseHandle(r);
  if (!handle) return;  // a refusal: nothing was opened
  auto p = send(kFxpClose, [&](packetWriter& w) { w.str(*handle); });
  forget(*p);  // nobody waits for the answer
}

void sftpClient::onReceived(std::size_t n) {
  splitter_.commit(n);
  for (;;) {
    auto next = splitter_.next();
    if (!next) {
      // The stream cannot be framed any more: the connection is useless.
      failAll(next.error());
      ssh_->close();
      return;
    }
    if (!*next) return;
    reply r = std::move(**next);
    std::shared_ptr<pending> p;
    bool late = false;
    {
      mutexLock lock(mu_);
      if (r.type == kFxpVersion) {
        p = std::move(version_);
      } else if (auto it = table_.find(r.id); it != table_.end()) {
        p = std::move(it->second);
        table_.erase(it);
      } else {
        late = lateHandles_.erase(r.id) > 0;
      }
    }
    // A reply nobody waits for (an abandoned read-ahead) is dropped, after closing
    // what it opened.
    if (p) {
      fulfil(*p, std::move(r));
    } else if (late) {
      closeLate(r);
    }
  }
}

void sftpClient::onClosed(const error& why) { failAll(why); }

void sftpClient::failAll(const error& why) {
  std::unordered_map<std::uint32_t, std::shared_ptr<pending>> table;
  std::shared_ptr<pending> version;
  std::optional<error> first;
  {
    mutexLock lock(mu_);
    if (!dead_) dead_ = why;
    first = dead_;
    table.swap(table_);
    version = std::move(version_);
  }
  const error err = *first;
  for (auto& [id, p] : table) fulfil(*p, fail(err));
  if (version) fulfil(*version, fail(err));
}

// --- simple requests ---

result<reply> sftpClient::call(const context& ctx, std::uint8_t type, const std::string& path) {
  return request(ctx, type, [&](packetWriter& w) { w.str(path); });
}

result<std::string> sftpClient::realPath(const context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpRealpath, path);
  if (!r) return fail(r.error());
  auto names = parseNames(*r);
  if (!names) return fail(names.error());
  if (names->size() != 1) return fail(protocolError("REALPATH answered with several names"));
  // No server path holds a NUL: whoever passed this one on as a C string would name
  // another place than the server meant.
  if (names->front().filename.find('\0') != std::string::npos) {
    return fail(protocolError("REALPATH answered with a path that holds a NUL character"));
  }
  return std::move(names->front().filename);
}

result<fileAttrs> sftpClient::stat(const context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpStat, path);
  if (!r) return fail(r.error());
  return parseAttrs(*r);
}

result<fileAttrs> sftpClient::lstat(const context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpLstat, path);
  if (!r) return fail(r.error());
  return parseAttrs(*r);
}

status sftpClient::closeHandle(const context& ctx, const std::string& handle) {
  auto p = send(kFxpClose, [&](packetWriter& w) { w.str(handle); });
  if (auto e = ctx.err()) {
    // Sent all the same, so that a server that is only slow frees the handle.
    forget(*p);
    return fail(*e);
  }
  auto r = wait(*p, ctx);
  if (!r) return fail(r.error());
  return parseStatusOnly(*r);
}

status sftpClient::readDir(const context& ctx, const std::string& path, const nameSink& sink) {
  auto opened = openHandle(ctx, kFxpOpendir, [&](packetWriter& w) { w.str(path); });
  if (!opened) return fail(opened.error());
  auto handle = parseHandle(*opened);
  if (!handle) return fail(handle.error());
  std::optional<error> err;
  listingLimit limit;
  for (;;) {
    auto r = call(ctx, kFxpReaddir, *handle);
    if (!r) {
      err = r.error();
      break;
    }
    auto names = parseNames(*r);
    if (!names) {
      // The end of the folder comes as an EOF status.
      if (names.error().kind() != errorKind::kEndOfStream) err = names.error();
      break;
    }
    if (status st = limit.count(names->size()); !st) {
      err = st.error();
      break;
    }
    for (auto& n : *names) {
      if (n.filename == "." || n.filename == "..") continue;
      if (status st = sink(std::move(n)); !st) {
        err = st.error();
        break;
      }
    }
    if (err) break;
  }
  status closed = closeHandle(ctx, *handle);
  if (err) return fail(*err);
  return closed;
}

status sftpClient::mkdir(const context& ctx, const std::string& path) {
  auto rep = request(ctx, kFxpMkdir, [&](packetWriter& w) { w.str(path).attrs({}); });
  if (!rep) return fail(rep.error());
  return parseStatusOnly(*rep);
}

status sftpClient::rmdir(const context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpRmdir, path);
  if (!r) return fail(r.error());
  return parseStatusOnly(*r);
}

status sftpClient::remove(const context& ctx, const std::string& path) {
  auto r = call(ctx, kFxpRemove, path);
  if (!r) return fail(r.error());
  return parseStatusOnly(*r);
}

status sftpClient::rename(const context& ctx, const std::string& from, const std::string& to) {
  auto rep = request(ctx, kFxpRename, [&](packetWriter& w) { w.str(from).str(to); });
  if (!rep) return fail(rep.error());
  return parseStatusOnly(*rep);
}

status sftpClient::posixRename(const context& ctx, const std::string& from, const std::string& to) {
  auto rep = request(ctx, kFxpExtended,
                     [&](packetWriter& w) { w.str("posix-rename@openssh.com").str(from).str(to); });
  if (!rep) return fail(rep.error());
  return parseStatusOnly(*rep);
}

result<std::unique_ptr<sftpFile>> sftpClient::open(const contextPtr& ctx, const std::string& path,
                                                   std::uint32_t flags) {
  auto rep =
      openHandle(*ctx, kFxpOpen, [&](packetWriter& w) { w.str(path).u32(flags).attrs({}); });
  if (!rep) return fail(rep.error());
  auto handle = parseHandle(*rep);
  if (!handle) return fail(handle.error());
  return std::make_unique<sftpFile>(shared_from_this(), std::move(*handle), ctx);
}

// --- sftpFile ---

sftpFile::sftpFile(std::shared_ptr<sftpClient> client, std::string handle, contextPtr ctx)
    : client_(std::move(client)), handle_(std::move(handle)), ctx_(std::move(ctx)) {}

sftpFile::~sftpFile() { close(); }

result<reply> sftpFile::await(sftpClient::pending& p) {
  if (!gaveUp_ && !ctx_->done()) {
    auto r = client_->wait(p, *ctx_, steadyClock::now() + client_->transferIdle_);
    if (r || !(r.error().holds(errorKind::kTimeout) || ctx_->done())) return r;
    // The server owes this answer: the closing step would only wait on it in vain.
    giveUp(r.error(), steadyClock::now());
    return r;
  }
  if (!gaveUp_) giveUp(*ctx_->err(), steadyClock::now() + kCleanupGrace);
  auto r = client_->wait(p, *context::background(), graceEnd_);
  if (!r && r.error().holds(errorKind::kTimeout)) return fail(*gaveUp_);
  return r;
}

void sftpFile::giveUp(const error& why, steadyClock::time_point graceEnd) {
  gaveUp_ = why;
  graceEnd_ = graceEnd;
}

contextPtr sftpFile::cleanupContext() {
  std::lock_guard lock(mu_);
  if (!gaveUp_ && !ctx_->done()) {
    return context::withTimeout(context::background(), client_->transferIdle_);
  }
  if (!gaveUp_) giveUp(*ctx_->err(), steadyClock::now() + kCleanupGrace);
  return context::withDeadline(context::background(), graceEnd_);
}

result<fileAttrs> sftpFile::fstat() {
  std::lock_guard lock(mu_);
  auto p = client_->send(kFxpFstat, [&](packetWriter& w) { w.str(handle_); });
  auto r = await(*p);
  if (!r) return fail(r.error());
  auto a = parseAttrs(*r);
  if (a && a->hasSize()) sizeHint_ = a->size;
  return a;
}

void sftpFile::seek(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  position_ = nextRequest_ = start_ = offset;
  dropReadAhead();
  current_ = {};
  leftover_ = {};
  eof_ = false;
}

void sftpFile::fillReadAhead() {
  const std::size_t chunk = client_->readChunk();
  const std::uint64_t room = sftpClient::kInFlight - reads_.size();
  std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();
  if (sizeHint_) {
    // Past the known size only one request at a time goes out: it finds the end, or
    // what the file has grown by.
    const std::uint64_t left = nextRequest_ < *sizeHint_ ? *sizeHint_ - nextRequest_ : 0;
    toEnd = left > 0 ? (left + chunk - 1) / chunk : reads_.empty() ? 1 : 0;
  }
  const std::uint64_t wanted = std::min(room, toEnd);
  // A batch waits until it is whole, unless it holds the last requests before the end.
  if (wanted == 0 || (wanted < sftpClient::kReadBatch && wanted < toEnd)) return;
  const std::uint64_t first = nextRequest_;
  auto reqs = client_->sendBatch(kFxpRead, wanted, [&](packetWriter& w, std::size_t i) {
    w.str(handle_).u64(first + i * chunk).u32(static_cast<std::uint32_t>(chunk));
  });
  for (auto& req : reqs) {
    reads_.push_back({nextRequest_, chunk, std::move(req)});
    nextRequest_ += chunk;
  }
}

// The reads ahead leave the request table now, not when their answers come: a server
// that stopped answering would otherwise keep them there for the session's life.
void sftpFile::dropReadAhead() {
  for (auto& r : reads_) client_->forget(*r.req);
  reads_.clear();
}

error sftpFile::endOfData() const {
  // A file may grow while it is read; one that ends short of the size it had when it
  // was opened was cut off, and the download must not pass as complete.
  if (sizeHint_ && position_ < *sizeHint_) {
    return error("sftp: the file ended after " + std::to_string(position_ - start_) + " of " +
                 std::to_string(*sizeHint_ - start_) + " bytes");
  }
  return endOfStreamError();
}

result<std::size_t> sftpFile::read(std::span<std::byte> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(closedConnectionError());
  while (leftover_.empty()) {
    if (eof_) return fail(endOfData());
    fillReadAhead();
    readAhead head = std::move(reads_.front());
    reads_.pop_front();
    auto r = await(*head.req);
    if (!r) return fail(r.error());
    current_ = std::move(*r);
    auto data = parseData(current_);
    if (!data) {
      if (data.error().kind() == errorKind::kEndOfStream) {
        eof_ = true;
        dropReadAhead();  // everything behind the end is past it too
        continue;
      }
      return fail(data.error());
    }
    if (data->size() > head.length) return fail(protocolError("DATA longer than requested"));
    // Asking again would get the same empty answer forever; taking it as the end
    // could pass a cut-off file as complete.
    if (data->empty()) return fail("sftp: the server answered a read with no data");
    leftover_ = *data;
    position_ = head.offset + data->size();
    if (data->size() < head.length) {
      // A short answer that is not the end: the requests behind it start too far on.
      // Drop them (their answers are discarded) and ask again from here.
      dropReadAhead();
      nextRequest_ = position_;
    }
  }
  const std::size_t n = std::min(buf.size(), leftover_.size());
  std::memcpy(buf.data(), leftover_.data(), n);
  leftover_ = leftover_.subspan(n);
  return n;
}

status sftpFile::collectWrite() {
  auto req = std::move(writes_.front());
  writes_.pop_front();
  auto r = await(*req);
  status st = r ? parseStatusOnly(*r) : status(fail(r.error()));
  if (!st && !writeErr_) writeErr_ = st.error();
  return st;
}

std::span<std::byte> sftpFile::room() {
  std::lock_guard lock(mu_);
  if (!nextWrite_) {
    // The request is built around its data: the caller fills the data in place.
    nextWriteId_ = client_->nextId_.fetch_add(1, std::memory_order_relaxed);
    nextWrite_.emplace(kFxpWrite, nextWriteId_);
    nextWrite_->str(handle_).u64(position_);
    nextRoom_ = nextWrite_->bytesRoom(client_->writeChunk());
  }
  return nextRoom_;
}

status sftpFile::commit(std::size_t n) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(closedConnectionError());
  if (writeErr_) return fail(*writeErr_);
  if (n == 0) return {};
  if (!nextWrite_ || n > nextRoom_.size()) return fail("sftp: a commit beyond the lent room");
  nextWrite_->keepRoom(n);
  packetBytes packet = std::move(*nextWrite_).finish();
  nextWrite_.reset();
  while (writes_.size() >= sftpClient::kInFlight) collectWrite();
  if (writeErr_) return fail(*writeErr_);
  writes_.push_back(client_->submit(nextWriteId_, std::move(packet)));
  position_ += n;
  return collectAnswered();
}

// Collects whatever has been answered already, so that errors surface early.
status sftpFile::collectAnswered() {
  while (!writes_.empty()) {
    {
      std::lock_guard plock(writes_.front()->mu);
      if (!writes_.front()->outcome) break;
    }
    collectWrite();
  }
  if (writeErr_) return fail(*writeErr_);
  return {};
}

status sftpFile::close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

status sftpFile::closeLocked() {
  if (closed_) return closeResult_;
  closed_ = true;
  while (!writes_.empty()) collectWrite();
  dropReadAhead();
  auto p = client_->send(kFxpClose, [&](packetWriter& w) { w.str(handle_); });
  auto r = await(*p);
  status st = r ? parseStatusOnly(*r) : status(fail(r.error()));
  if (writeErr_) st = fail(*writeErr_);
  closeResult_ = st;
  return closeResult_;
}

}  // namespace tavik
