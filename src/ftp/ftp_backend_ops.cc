// The directory operations of the FTP backend: each runs on one pooled control
// connection through ftpPool::with, so each can be cancelled and each gives its
// connection back (kept after a refused command, dropped after anything worse).
#include <string_view>

#include "ftp/ftp_backend.h"

namespace tavik {
namespace {

bool isReply(const error& err, int code) {
  const ftpReplyData* reply = ftpReplyOf(err);
  return reply && reply->code == code;
}

// "." and "..", empty names, and names that are not names at all: some servers list
// the folder itself by its full path, and a NUL cannot be sent back to the server.
bool unusableName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// The control connection itself failed (as opposed to a refused command or a reply we
// could not use): nothing more can be learnt on it.
bool connectionFailed(const error& err) {
  for (errorKind kind :
       {errorKind::kEndOfStream, errorKind::kUnexpectedEndOfStream, errorKind::kClosedConnection,
        errorKind::kConnectionReset, errorKind::kBrokenPipe, errorKind::kTimeout}) {
    if (err.holds(kind)) return true;
  }
  return false;
}

std::string trimTrailingSlashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Go's path.Clean: doubled slashes and "." elements dropped, ".." resolved.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string joinPath(const std::string& parent, const std::string& name) {
  if (!parent.empty() && parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

std::string parentPath(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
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
  std::vector<entry> entries;
  status st = pool_->with(ctx, [&](ftpConn& c) -> status {
    ftpListing listing = c.client->list(path);
    if (listing.err && listing.entries.empty()) return fail(*listing.err);
    int probed = 0;
    for (const ftpEntry& e : listing.entries) {
      if (unusableName(e.name)) continue;
      entry en = toEntry(e);
      if (en.Link && probed < kFtpLinkProbes) {
        ++probed;
        // A link whose target we can enter is a folder for the user. The probe moves
        // the connection's current folder; nothing relies on it.
        status cwd = c.client->cmd(250, "CWD " + joinPath(path, e.name));
        if (cwd) {
          en.Dir = true;
          en.Size = -1;
        } else if (isBroken(cwd)) {
          c.dialer->abort();
        }
      }
      entries.push_back(std::move(en));
    }
    // The entries are used, but a connection whose listing broke off is not reused.
    // Only now: the link probes above still run on a control connection that works.
    if (listing.err && isBroken(*listing.err)) c.dialer->abort();
    return {};
  });
  if (!st) return st;
  // Batches go out only now, after the connection is back in the pool: a slow
  // consumer must not hold a control connection.
  for (std::size_t i = 0; i < entries.size(); i += kFtpListBatch) {
    const std::size_t end = std::min(entries.size(), i + kFtpListBatch);
    std::vector<entry> one(std::make_move_iterator(entries.begin() + i),
                           std::make_move_iterator(entries.begin() + end));
    if (status sent = batch(std::move(one)); !sent) return sent;
  }
  return {};
}

result<fileInfo> ftpBackend::stat(const contextPtr& ctx, const std::string& path) {
  fileInfo info;
  status st = pool_->with(ctx, [&](ftpConn& c) -> status {
    if (c.client->mlstCapable()) {
      result<ftpEntry> e = c.client->mlst(path);
      if (e) {
        info = {true, e->type == ftpEntryType::folder, e->size};
        return {};
      }
      if (isReply(e.error(), 550)) return {};
      if (connectionFailed(e.error())) return fail(e.error());
    }
    result<std::int64_t> size = c.client->size(path);
    if (size) {
      info = {true, false, *size};
      return {};
    }
    if (connectionFailed(size.error())) return fail(size.error());
    status cwd = c.client->cmd(250, "CWD " + path);
    if (cwd) {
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
  return pool_->with(ctx, [&](ftpConn& c) { return ftpMkdirAll(c, path, 0); });
}

status ftpMkdirAll(ftpConn& conn, const std::string& path, int depth) {
  const std::string p = trimTrailingSlashes(path);
  if (p.empty()) return {};
  status made = conn.client->cmd(257, "MKD " + p);
  if (made) return {};
  if (conn.client->cmd(250, "CWD " + p)) return {};
  const ftpReplyData* reply = ftpReplyOf(made.error());
  if (reply && reply->code < 500) return made;
  const std::string parent = parentPath(p);
  if (depth < kFtpMkdirLevels && parent != "/" && parent != "." && parent != p) {
    if (status up = ftpMkdirAll(conn, parent, depth + 1); !up) return up;
    return conn.client->cmd(257, "MKD " + p);
  }
  return made;
}

status ftpBackend::remove(const contextPtr& ctx, const std::string& path, bool dir) {
  if (!dir) {
    return pool_->with(ctx, [&](ftpConn& c) { return c.client->cmd(250, "DELE " + path); });
  }
  const std::string p = trimTrailingSlashes(path);
  // Without a path, the listing and RMD would apply to whatever folder the connection
  // happens to be in: never a tree the user named.
  if (p.empty()) return fail(opError("generic", "The helper does not remove the root folder."));
  return pool_->with(ctx, [&](ftpConn& c) { return ftpRemoveAll(ctx, c, p, 0); });
}

status ftpRemoveAll(const contextPtr& ctx, ftpConn& conn, const std::string& p, int depth) {
  if (depth > kFtpRemoveDepth) return fail("the folder is nested too deeply");
  ftpListing listing = conn.client->list(p);
  if (listing.err && listing.entries.empty() && !isReply(*listing.err, 550)) {
    return fail(*listing.err);
  }
  for (const ftpEntry& e : listing.entries) {
    if (auto err = ctx->err()) return fail(*err);
    if (unusableName(e.name)) continue;
    const std::string child = joinPath(p, e.name);
    if (e.type == ftpEntryType::folder) {
      if (status st = ftpRemoveAll(ctx, conn, child, depth + 1); !st) return st;
    } else if (status st = conn.client->cmd(250, "DELE " + child); !st) {
      return st;
    }
  }
  return conn.client->cmd(250, "RMD " + p);
}

status ftpBackend::rename(const contextPtr& ctx, const std::string& from, const std::string& to) {
  return pool_->with(ctx, [&](ftpConn& c) { return c.client->rename(from, to); });
}

}  // namespace tavik
