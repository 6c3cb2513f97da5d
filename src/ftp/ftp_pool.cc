#include "ftp/ftp_pool.h"

#include "base/task.h"

namespace tavik {
namespace {

error poolClosedError() { return opError("session", "The connection was closed."); }

// QUIT runs on a task of its own, because a server that stopped reading would hold it;
// after `wait` the sockets close whether or not QUIT got out (at once when no task
// could be started for it).
void quitConn(const ftpConnPtr& conn, const std::function<void(ftpConn&)>& hook,
              steadyClock::duration wait) {
  if (auto quitting = startTask([conn, hook] { hook(*conn); })) quitting->waitFor(wait);
  conn->dialer->abort();
}

}  // namespace

bool isBroken(const error& err) {
  const ftpReplyData* reply = ftpReplyOf(err);
  return reply == nullptr || reply->code == 421;
}

bool isBroken(const status& st) { return !st && isBroken(st.error()); }

ftpPool::ftpPool(ftpPoolHooks hooks, ftpConnPtr first, ftpPoolOptions options)
    : hooks_(std::move(hooks)),
      options_(options),
      limit_(options.limit),
      wake_(std::make_shared<event>()) {
  first->last = steadyClock::now();
  idle_.push_back(std::move(first));
}

ftpPool::~ftpPool() { close(); }

result<ftpConnPtr> ftpPool::acquire(const contextPtr& ctx) {
  for (int turn = 0;; ++turn) {
    mutexLock lock(mu_);
    if (closed_) return fail(poolClosedError());
    // A request that has already ended must not probe (and so perhaps abort) the
    // idle connections of others, nor open new ones.
    if (auto err = ctx->err()) return fail(*err);

    if (!idle_.empty()) {
      ftpConnPtr conn = std::move(idle_.back());
      idle_.pop_back();
      ++busy_;
      const steadyClock::time_point last = conn->last;
      lock.unlock();
      bool broken = conn->dialer->isDead();
      // A reply that came while the connection idled would otherwise answer the
      // caller's first command.
      if (!broken && hooks_.settle) broken = !checkIdle(ctx, *conn, hooks_.settle);
      if (!broken && steadyClock::now() - last > options_.probeAfter) {
        broken = !checkIdle(ctx, *conn, hooks_.probe);
      }
      if (!broken) return conn;
      release(conn, true);
      continue;
    }

    if (busy_ + opening_ < limit_) {
      ++opening_;
      lock.unlock();
      result<ftpConnPtr> opened = hooks_.open(ctx);
      lock.lock();
      --opening_;
      if (opened) {
        ++busy_;
        return opened;
      }
      const ftpReplyData* reply = ftpReplyOf(opened.error());
      if (reply && reply->code == 421 && busy_ >= 1 && turn < options_.turnsFor421) {
        limit_ = busy_;
        notify();
        continue;
      }
      notify();
      return opened;
    }

    std::shared_ptr<event> wake = wake_;
    ++waiting_;
    lock.unlock();
    const bool woken = wake->wait(*ctx);
    lock.lock();
    --waiting_;
    if (!woken) return fail(ctx->err().value_or(cancelledError()));
  }
}

bool ftpPool::checkIdle(const contextPtr& ctx, ftpConn& conn,
                        const std::function<status(ftpConn&)>& check) {
  // Bounded by the request and by a limit of its own: a server that keeps the socket
  // open without answering costs a fresh connection, not a hung request.
  contextPtr bound = context::withTimeout(ctx, options_.probeTimeout);
  auto stopper = bound->afterFunc([d = conn.dialer] { d->abort(); });
  const status answered = check(conn);
  const bool intime = stopper.stop();
  return answered && intime;
}

void ftpPool::release(const ftpConnPtr& conn, bool broken) {
  mutexLock lock(mu_);
  --busy_;
  if (broken || closed_) {
    notify();
    lock.unlock();
    quitInBackground(conn);
    return;
  }
  conn->last = steadyClock::now();
  idle_.push_back(conn);
  notify();
}

status ftpPool::with(const contextPtr& ctx, const std::function<status(ftpConn&)>& fn) {
  result<ftpConnPtr> conn = acquire(ctx);
  if (!conn) return fail(conn.error());
  auto stopper = ctx->afterFunc([d = (*conn)->dialer] { d->abort(); });
  status st = fn(**conn);
  const bool intime = stopper.stop();
  release(*conn, intime ? isBroken(st) : true);
  if (intime || !ctx->err()) return st;
  return fail(*ctx->err());
}

void ftpPool::close() {
  std::vector<ftpConnPtr> taken;
  {
    mutexLock lock(mu_);
    closed_ = true;
    taken.swap(idle_);
    notify();
  }
  for (const ftpConnPtr& conn : taken) quit(conn);
}

std::int64_t ftpPool::limit() const {
  mutexLock lock(mu_);
  return limit_;
}

std::size_t ftpPool::idleCount() const {
  mutexLock lock(mu_);
  return idle_.size();
}

std::size_t ftpPool::waiting() const {
  mutexLock lock(mu_);
  return waiting_;
}

void ftpPool::notify() {
  wake_->fire();
  wake_ = std::make_shared<event>();
}

void ftpPool::quit(const ftpConnPtr& conn) { quitConn(conn, hooks_.quit, options_.quitWait); }

void ftpPool::quitInBackground(ftpConnPtr conn) {
  // Takes copies of what it needs, so the task does not depend on the pool living on.
  auto dropped = conn;
  if (!startTask([conn = std::move(conn), hook = hooks_.quit, wait = options_.quitWait] {
        quitConn(conn, hook, wait);
      })) {
    // No thread to say goodbye on: the connection just closes.
    dropped->dialer->abort();
  }
}

}  // namespace tavik
