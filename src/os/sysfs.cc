#include "os/sysfs.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace tavik::sysfs {

std::string_view processorName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

namespace {

bool isSeparator(char c, bool windowsStyle) { return c == '/' || (windowsStyle && c == '\\'); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume in front of a Windows path: "C:" or "\\host\share"; 0 when
// there is none.
size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() < 5 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return 0;
  size_t hostEnd = 2;
  while (hostEnd < path.size() && !sep(path[hostEnd])) ++hostEnd;
  if (hostEnd + 1 >= path.size() || sep(path[hostEnd + 1])) return 0;
  size_t shareEnd = hostEnd + 1;
  while (shareEnd < path.size() && !sep(path[shareEnd])) ++shareEnd;
  return shareEnd;
}

std::string withSeparator(std::string_view path, char separator) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = separator;
  }
  return out;
}

}  // namespace

std::string cleanLocalPath(std::string_view path, bool windowsStyle) {
  const char separator = windowsStyle ? '\\' : '/';
  size_t volume = windowsStyle ? volumeLength(path) : 0;
  std::string out = withSeparator(path.substr(0, volume), separator);
  std::string_view rest = path.substr(volume);
  if (rest.empty()) {
    // A UNC volume names a root on its own; a drive alone means "here on that drive".
    return volume > 2 ? out : out + ".";
  }
  const bool rooted = isSeparator(rest[0], windowsStyle);
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i < rest.size()) {
    size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end], windowsStyle)) ++end;
    std::string_view element = rest.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  if (rooted) out += separator;
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out += separator;
    out += elements[k];
  }
  if (elements.empty() && !rooted) out += ".";
  return out;
}

std::string joinLocalPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanLocalPath(name);
  if (name.empty()) return cleanLocalPath(dir);
  std::string joined(dir);
  // "C:" joined with "x" stays relative to that drive's current folder: "C:x".
  const bool bareDrive = kWindows && dir.size() == 2 && volumeLength(dir) == 2;
  if (!bareDrive) joined += kWindows ? '\\' : '/';
  joined += name;
  return cleanLocalPath(joined);
}

std::string baseName(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1], kWindows)) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1], kWindows)) --start;
  return std::string(path.substr(start, end - start));
}

bool isAbsoluteLocalPath(std::string_view path, bool windowsStyle) {
  if (!windowsStyle) return path.starts_with('/');
  const size_t volume = volumeLength(path);
  // A UNC volume is a root of its own; a drive needs the separator after it ("C:x"
  // is relative to that drive's current folder).
  if (volume > 2) return true;
  return volume == 2 && path.size() > 2 && isSeparator(path[2], true);
}

// ---- Files: the parts that need no system call of their own ----

file::file(file&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

file::~file() { (void)close(); }

result<std::string> readFile(const std::string& path, std::size_t limit) {
  auto file = file::openForReading(path);
  if (!file) return fail(file.error());
  std::string content;
  std::byte buf[16384];
  while (content.size() < limit) {
    auto n = file->read(std::span(buf).first(std::min(sizeof buf, limit - content.size())));
    if (!n) {
      if (n.error().kind() == errorKind::kEndOfStream) return content;
      return fail(n.error());
    }
    content.append(reinterpret_cast<const char*>(buf), *n);
  }
  return content;
}

status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto file = file::create(path, mode);
  if (!file) return fail(file.error());
  if (auto written = file->writeAll(std::as_bytes(std::span(data))); !written) return written;
  return file->close();
}

std::vector<std::string> missingFolders(const std::string& path) {
  std::vector<std::string> missing;
  std::string at = cleanLocalPath(path);
  while (!exists(at)) {
    missing.push_back(at);
    std::string parent = cleanLocalPath(at + (kWindows ? "\\.." : "/.."));
    if (parent == at || parent == ".") break;
    at = std::move(parent);
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

}  // namespace tavik::sysfs
