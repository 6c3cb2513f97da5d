/*
 * Implements the sysfs file, folder and path calls with POSIX functions, and keeps each host
 * registration as a symbolic link whose target is the registered value. A storeKey goes through
 * linkPath, which picks the home or configuration root, so writing, reading, deleting and looking
 * for missing parents agree on the place. Most failures are built from errno by pathError, while
 * simple queries answer false or nothing. Since writeHostKey creates missing parent folders,
 * missingKeyHolders can name them only if it is called before the write.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/environment.h"
#include "os/sysfs.h"
#include "os/system_error.h"

namespace tavik::sysfs {

const bool kWindows = false;
const std::string_view kExecutableSuffix = "";

std::string_view systemName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

namespace {

// An environment variable that is set to an absolute path; the XDG rules ignore
// empty and relative values.
std::optional<std::string> absoluteEnv(const char* name) {
  auto value = environmentVariable(name);
  if (!value || !value->starts_with('/')) return std::nullopt;
  return value;
}

// The root of the browsers' per-user configuration: $XDG_CONFIG_HOME or ~/.config.
result<std::string> configRoot() {
  if (auto dir = absoluteEnv("XDG_CONFIG_HOME")) return *dir;
  auto home = homeFolder();
  if (!home) return fail(home.error());
  return joinLocalPath(*home, ".config");
}

// The link that stands for `key`.
result<std::string> linkPath(const storeKey& key) {
  auto root = key.base == keyBase::homeFolder ? homeFolder() : configRoot();
  if (!root) return fail(root.error());
  return joinLocalPath(*root, key.path);
}

// Cleans first, so a trailing slash does not count as a level: "a/b/" gives "a", "/a" gives "/"
// and "a" gives ".".
std::string parentOf(const std::string& path) {
  std::string clean = cleanLocalPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Fails when part of the path does not exist. Given a null buffer, realpath() allocates the answer
// with malloc, hence free() as the deleter.
result<std::string> resolveLinks(const std::string& path) {
  struct freeBuffer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freeBuffer> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return fail(pathError("realpath", path, errno));
  return std::string(resolved.get());
}

// ---- File ----

// Non-blocking, so that a FIFO does not wait for a writer before the check refuses it;
// on a regular file the flag changes nothing.
result<file> file::openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(pathError("open", path, errno));
  file opened(fd, path);
  struct stat st {};
  // Asks the open descriptor, not the path, so the check holds for the very file that is read
  // later, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(pathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(pathError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  return opened;
}

// Empties a file that exists; `mode`, reduced by the umask, counts only when the file is new.
result<file> file::create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  return file(fd, path);
}

// May return fewer bytes than asked for. End of file arrives as endOfStreamError(), and an empty
// buffer looks the same on a regular file, so the buffer needs room.
result<std::size_t> file::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(endOfStreamError());
    if (errno != EINTR) return fail(pathError("read", path_, errno));
  }
}

status file::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path_, errno));
    }
    // write() may take only a part: if 4 of 10 bytes were written, the next turn offers the last
    // 6.
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

status file::close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Forgotten before the close, so a second call succeeds without touching a descriptor number
  // that may by then belong to another file.
  handle_ = -1;
  // The descriptor is gone after close() whatever it returns; EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(pathError("close", path_, errno));
  return {};
}

// ---- Files and folders ----

bool exists(const std::string& path) {
  // stat() follows links, so a link whose target is gone counts as missing.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Compares device and inode, so hard and symbolic links to one file count as the same; false when
// either path cannot be examined.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Recurses to the parent first: for "/a/b/c" with only "/a" present, "/a/b" is made and then
// "/a/b/c". New folders get `mode` less the umask; existing ones keep theirs.
status makeDirs(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = makeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat() in isDirectory may overwrite errno.
    int err = errno;
    // Someone else may have made it in the meantime; that is as good.
    if (isDirectory(path)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

status renameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(pathError("rename " + from, to, errno));
  }
  return {};
}

// unlink() takes away a symbolic link itself and leaves its target, which deleteHostKey relies on.
status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

result<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

status removeDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

result<std::vector<std::string>> listDir(const std::string& path) {
  struct closeDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, closeDir> dir(::opendir(path.c_str()));
  if (!dir) return fail(pathError("open", path, errno));
  std::vector<std::string> names;
  // readdir() returns null both at the end and on failure; errno tells them apart, so it has to
  // start at zero.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return fail(pathError("readdir", path, errno));
  return names;
}

result<std::string> userDataDir() {
  if (auto dir = absoluteEnv("XDG_DATA_HOME")) return *dir;
  auto home = homeFolder();
  if (!home) return fail(error("neither $XDG_DATA_HOME nor $HOME are defined"));
  return joinLocalPath(*home, ".local/share");
}

// ---- The host store: symbolic links below the configuration or the home folder ----

status writeHostKey(const storeKey& key, const std::string& value) {
  auto where = linkPath(key);
  if (!where) return fail(where.error());
  const std::string& link = *where;
  if (auto made = makeDirs(parentOf(link), 0755); !made) return made;
  // A new link under a temporary name, renamed over the old one, so that a browser
  // that looks at the moment finds either the old registration or the new one.
  std::string temporary = link + ".new";
  ::unlink(temporary.c_str());
  // symlink() does not replace an existing name, so a temporary link left by an interrupted write
  // has to be gone by now. The target need not exist.
  if (::symlink(value.c_str(), temporary.c_str()) != 0) {
    return fail(pathError("symlink", temporary, errno));
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return fail(pathError("rename " + temporary, link, err));
  }
  return {};
}

status deleteHostKey(const storeKey& key) {
  auto link = linkPath(key);
  if (!link) return fail(link.error());
  return removeFile(*link);
}

// Returns the link's target without following it, so a registration that points to a removed file
// can still be read. A missing path or something other than a link gives none.
std::optional<std::string> readHostKey(const storeKey& key) {
  auto where = linkPath(key);
  if (!where) return std::nullopt;
  const std::string& link = *where;
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::vector<std::string> missingKeyHolders(const storeKey& key) {
  auto link = linkPath(key);
  if (!link) return {};
  return missingFolders(parentOf(*link));
}

status removeEmptyKeyHolder(const std::string& holder) { return removeDir(holder); }

// ---- The list of installed programs: none on Linux ----

storeKey programEntryKey(std::string_view name) { return {std::string(name)}; }

// Reports success though nothing is recorded, while deleteProgramEntry answers as if the entry
// were missing.
status writeProgramEntry(std::string_view, const programEntry&) { return {}; }

status deleteProgramEntry(std::string_view name) {
  return fail(pathError("delete entry", name, ENOENT));
}

std::optional<std::string> programEntryUninstallString(std::string_view) { return std::nullopt; }

}  // namespace tavik::sysfs
