// The directory operations of the FTP backend: each runs on one pooled control
// connection through ftpPool::with, so each can be cancelled and each gives its
// connection back (kept after a refused command, dropped after anything worse).
#include "ftp/ftp_backend.h"
#include "remote/list_batcher.h"
#include "remote/remote_path.h"
#include "remote/tree_walk.h"

namespace tavik {
namespace {

bool isReply(const error& err, int code) {
  const ftpReplyData* reply = ftpReplyOf(err);
  return reply && reply->code == code;
}

// What a listing hands on: entries of the folder by a plain name. MLSD's entries for
// the folder itself and its parent go whatever they are called (some servers give
// the folder's full path), and so does any name that could not be sent back to the
// server as the name of that entry.
bool listable(const ftpEntry& e) { return !e.selfOrParent && isChildName(e.name); }

// The control connection itself failed (as opposed to a refused command or a reply we
// could not use): nothing more can be learnt on it.
bool connectionFailed(const error& err) {
  return err.connectionLost() || err.holds(errorKind::kTimeout);
}

// The tree walks' steps as FTP commands on one held control connection.
class ftpTreeSteps final : public treeSteps {
 public:
  explicit ftpTreeSteps(ftpConn& conn) : conn_(conn) {}

  status makeFolder(const std::string& path) override {
    return conn_.client->cmd(257, "MKD " + path);
  }
  // FTP has no stat that every server offers; a folder is what CWD can enter. The
  // probe moves the connection's current folder; nothing relies on it.
  pathKind probe(const std::string& path) override {
    return conn_.client->cmd(250, "CWD " + path) ? pathKind::folder : pathKind::unknown;
  }
  // A refusal below 500 (a busy server, a full disk) is not about the parent.
  bool parentsMayHelp(const error& err) override {
    const ftpReplyData* reply = ftpReplyOf(err);
    return !reply || reply->code >= 500;
  }
  result<std::vector<entry>> listFolder(const std::string& path) override {
    ftpListing listing = conn_.client->list(path);
    // A missing folder lists nothing; its RMD then says what is wrong.
    if (listing.err && listing.entries.empty() && !isReply(*listing.err, 550)) {
      return fail(*listing.err);
    }
    // Every other name goes to the walk, which judges it.
    std::vector<entry> out;
    for (const ftpEntry& e : listing.entries) {
      if (!e.selfOrParent) out.push_back(toEntry(e));
    }
    return out;
  }
  std::string childPath(const std::string& folder, const std::string& name) override {
    return joinRemotePath(folder, name);
  }
  status removeFile(const std::string& path) override {
    return conn_.client->cmd(250, "DELE " + path);
  }
  status removeFolder(const std::string& path) override {
    return conn_.client->cmd(250, "RMD " + path);
  }

 private:
  ftpConn& conn_;
};

}  // namespace

void knownFolders::add(const std::string& path) {
  std::string key = trimTrailingSlashes(path);
  mutexLock lock(mu_);
  if (paths_.size() >= kFtpKnownFolders) paths_.clear();
  paths_.insert(std::move(key));
}

bool knownFolders::doubtSize(const std::string& path) const {
  const std::string key = trimTrailingSlashes(path);
  mutexLock lock(mu_);
  return sizeOfFolders_ || paths_.contains(key);
}

void knownFolders::sizeAnsweredForFolder() {
  mutexLock lock(mu_);
  sizeOfFolders_ = true;
}

entry toEntry(const ftpEntry& e) {
  entry out;
  out.Name = e.name;
  out.Dir = e.type == ftpEntryType::folder;
  out.Size = e.size;
  out.Modified = e.timeMs.value_or(0);
  out.Link = e.type == ftpEntryType::link;
  return out;
}

status ftpBackend::list(const contextPtr& ctx, const std::string& path, const batchFunc& batch) {
  // Entries are held until the listing has ended, so that its links can be probed on
  // the control connection (busy until then) and all of it go out after the
  // connection is back in the pool, where a slow consumer holds nobody up. A listing
  // too large to hold (an endless one, say) goes out as it arrives instead, on the
  // held connection, with its links passed on as listed.
  std::vector<entry> held;
  std::size_t heldBytes = 0;
  listBatcher batches(batch);
  bool streaming = false;
  std::optional<error> batchErr;
  auto take = [&](ftpEntry&& e) -> status {
    if (!listable(e)) return {};
    entry en = toEntry(e);
    if (!streaming) {
      heldBytes += sizeof(entry) + en.Name.size();
      held.push_back(std::move(en));
      if (heldBytes <= kFtpListHoldBytes) return {};
      streaming = true;
      for (entry& h : held) {
        if (h.Dir) folders_.add(joinRemotePath(path, h.Name));
        if (status sent = batches.add(std::move(h)); !sent) {
          batchErr = sent.error();
          return sent;
        }
      }
      held = {};
      return {};
    }
    if (en.Dir) folders_.add(joinRemotePath(path, en.Name));
    status sent = batches.add(std::move(en));
    if (!sent) batchErr = sent.error();
    return sent;
  };

  status st = pool_->with(ctx, [&](ftpConn& c) -> status {
    ftpListingEnd listing = c.client->list(path, take);
    if (batchErr) return fail(*batchErr);
    // A listing cut short at the cap is incomplete: what went out stays sent, but the
    // request must not pass as a whole listing.
    if (listing.capped || (listing.err && listing.entries == 0)) return fail(*listing.err);
    int probed = 0;
    for (entry& en : held) {
      if (en.Link && probed < kFtpLinkProbes) {
        ++probed;
        // A link whose target we can enter is a folder for the user. The probe moves
        // the connection's current folder; nothing relies on it.
        status cwd = c.client->cmd(250, "CWD " + joinRemotePath(path, en.Name));
        if (cwd) {
          en.Dir = true;
          en.Size = -1;
        } else if (isBroken(cwd)) {
          c.dialer->abort();
        }
      }
      if (en.Dir) folders_.add(joinRemotePath(path, en.Name));
    }
    // The entries are used, but a connection whose listing broke off is not reused.
    // Only now: the link probes above still run on a control connection that works.
    if (listing.err && isBroken(*listing.err)) c.dialer->abort();
    return {};
  });
  if (!st) return st;
  for (entry& e : held) {
    if (status sent = batches.add(std::move(e)); !sent) return sent;
  }
  return batches.finish();
}

result<fileInfo> ftpBackend::stat(const contextPtr& ctx, const std::string& path) {
  fileInfo info;
  status st = pool_->with(ctx, [&](ftpConn& c) -> status {
    // Whether path is a folder that CWD enters, for a link or a doubtful SIZE; a lost
    // connection is an error, anything else a no.
    auto enters = [&]() -> result<bool> {
      status cwd = c.client->cmd(250, "CWD " + path);
      if (!cwd && connectionFailed(cwd.error())) return fail(cwd.error());
      return cwd.has_value();
    };
    if (c.client->mlstCapable()) {
      result<ftpEntry> e = c.client->mlst(path);
      if (e) {
        info = {true, e->type == ftpEntryType::folder, e->size};
        // A link is what it leads to, as in a listing.
        if (e->type == ftpEntryType::link) {
          result<bool> folder = enters();
          if (!folder) return fail(folder.error());
          if (*folder) info = {true, true, -1};
        }
        return {};
      }
      if (isReply(e.error(), 550)) return {};
      if (connectionFailed(e.error())) return fail(e.error());
    }
    result<std::int64_t> size = c.client->size(path);
    if (size) {
      info = {true, false, *size};
      // SIZE is believed unless the path is known as a folder: that costs servers
      // that refuse SIZE for folders no extra round trip.
      if (folders_.doubtSize(path)) {
        result<bool> folder = enters();
        if (!folder) return fail(folder.error());
        if (*folder) {
          folders_.sizeAnsweredForFolder();
          info = {true, true, -1};
        }
      }
      return {};
    }
    if (connectionFailed(size.error())) return fail(size.error());
    status cwd = c.client->cmd(250, "CWD " + path);
    if (cwd) {
      folders_.add(path);
      info = {true, true, -1};
      return {};
    }
    // A refused CWD means the path is not there. A lost connection means we could not
    // tell, which must not read as "missing" (an upload would then overwrite blindly).
    if (connectionFailed(cwd.error())) return cwd;
    return {};
  });
  if (!st) return fail(st.error());
  return info;
}

status ftpBackend::mkdir(const contextPtr& ctx, const std::string& path) {
  return pool_->with(ctx, [&](ftpConn& c) {
    ftpTreeSteps steps(c);
    return makeFolders(steps, path);
  });
}

status ftpBackend::remove(const contextPtr& ctx, const std::string& path, bool dir) {
  if (!dir) {
    return pool_->with(ctx, [&](ftpConn& c) { return c.client->cmd(250, "DELE " + path); });
  }
  // Refused before a connection is taken for it.
  if (status st = checkTreeRemoval(path); !st) return st;
  return pool_->with(ctx, [&](ftpConn& c) {
    ftpTreeSteps steps(c);
    return removeTree(ctx, steps, path);
  });
}

status ftpBackend::rename(const contextPtr& ctx, const std::string& from, const std::string& to) {
  return pool_->with(ctx, [&](ftpConn& c) { return c.client->rename(from, to); });
}

}  // namespace tavik
