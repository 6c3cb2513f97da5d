#include "ftp/ftp_pool.h"

#include <thread>

namespace tavik {
namespace {

Error poolClosedError() { return opError("session", "The connection was closed."); }

// QUIT runs on a task of its own, because a server that stopped reading would hold it;
// after `wait` the sockets close whether or not QUIT got out.
void quitConn(const ftpConnPtr& conn, const std::function<void(ftpConn&)>& hook,
              Clock::duration wait) {
  auto finished = std::make_shared<Event>();
  std::thread([conn, finished, hook] {
    hook(*conn);
    finished->fire();
  }).detach();
  finished->waitFor(wait);
  conn->d->abort();
}

}  // namespace

const FtpReplyData* ftpReplyOf(const Error& err) {
  const Error* reply = err.find(ErrorKind::kFtpReply);
  return reply ? std::get_if<FtpReplyData>(&reply->payload()) : nullptr;
}

bool isBroken(const Error& err) {
  const FtpReplyData* reply = ftpReplyOf(err);
  return reply == nullptr || reply->code == 421;
}

bool isBroken(const Status& st) { return !st && isBroken(st.error()); }

ftpPool::ftpPool(ftpPoolHooks hooks, ftpConnPtr first, ftpPoolOptions options)
    : hooks_(std::move(hooks)),
      options_(options),
      limit_(options.limit),
      wake_(std::make_shared<Event>()) {
  first->last = Clock::now();
  idle_.push_back(std::move(first));
}

ftpPool::~ftpPool() { close(); }

Result<ftpConnPtr> ftpPool::acquire(const ContextPtr& ctx) {
  for (int turn = 0;; ++turn) {
    std::unique_lock lock(mu_);
    if (closed_) return fail(poolClosedError());
    // A request that has already ended must not probe (and so perhaps abort) the
    // idle connections of others, nor open new ones.
    if (auto err = ctx->err()) return fail(*err);

    if (!idle_.empty()) {
      ftpConnPtr conn = std::move(idle_.back());
      idle_.pop_back();
      ++busy_;
      const Clock::time_point last = conn->last;
      lock.unlock();
      bool broken = conn->d->isDead();
      if (!broken && Clock::now() - last > options_.probeAfter) {
        broken = !probeIdle(ctx, *conn);
      }
      if (!broken) return conn;
      release(conn, true);
      continue;
    }

    if (busy_ + opening_ < limit_) {
      ++opening_;
      lock.unlock();
      Result<ftpConnPtr> opened = hooks_.open(ctx);
      lock.lock();
      --opening_;
      if (opened) {
        ++busy_;
        return opened;
      }
      const FtpReplyData* reply = ftpReplyOf(opened.error());
      if (reply && reply->code == 421 && busy_ >= 1 && turn < options_.turnsFor421) {
        limit_ = busy_;
        notify();
        continue;
      }
      notify();
      return opened;
    }

    std::shared_ptr<Event> wake = wake_;
    lock.unlock();
    if (!wake->wait(*ctx)) return fail(ctx->err().value_or(cancelledError()));
  }
}

bool ftpPool::probeIdle(const ContextPtr& ctx, ftpConn& conn) {
  // Bounded by the request and by a limit of its own: a server that keeps the socket
  // open without answering costs a fresh connection, not a hung request.
  ContextPtr bound = Context::withTimeout(ctx, options_.probeTimeout);
  auto stopper = bound->afterFunc([d = conn.d] { d->abort(); });
  const Status answered = hooks_.probe(conn);
  const bool intime = stopper.stop();
  return answered && intime;
}

void ftpPool::release(const ftpConnPtr& conn, bool broken) {
  std::unique_lock lock(mu_);
  --busy_;
  if (broken || closed_) {
    notify();
    lock.unlock();
    quitInBackground(conn);
    return;
  }
  conn->last = Clock::now();
  idle_.push_back(conn);
  notify();
}

Status ftpPool::with(const ContextPtr& ctx, const std::function<Status(ftpConn&)>& fn) {
  Result<ftpConnPtr> conn = acquire(ctx);
  if (!conn) return fail(conn.error());
  auto stopper = ctx->afterFunc([d = (*conn)->d] { d->abort(); });
  Status st = fn(**conn);
  const bool intime = stopper.stop();
  release(*conn, intime ? isBroken(st) : true);
  if (intime || !ctx->err()) return st;
  return fail(*ctx->err());
}

void ftpPool::close() {
  std::vector<ftpConnPtr> taken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    taken.swap(idle_);
    notify();
  }
  for (const ftpConnPtr& conn : taken) quit(conn);
}

std::int64_t ftpPool::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::size_t ftpPool::idleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void ftpPool::notify() {
  wake_->fire();
  wake_ = std::make_shared<Event>();
}

void ftpPool::quit(const ftpConnPtr& conn) { quitConn(conn, hooks_.quit, options_.quitWait); }

void ftpPool::quitInBackground(ftpConnPtr conn) {
  // Takes copies of what it needs, so the task does not depend on the pool living on.
  std::thread([conn = std::move(conn), hook = hooks_.quit, wait = options_.quitWait] {
    quitConn(conn, hook, wait);
  }).detach();
}

}  // namespace tavik
