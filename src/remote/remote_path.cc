#include "remote/remote_path.h"

#include <algorithm>
#include <vector>

namespace tavik {

std::string cleanRemotePath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      elements.push_back(element);
    } else if (!elements.empty() && elements.back() != "..") {
      elements.pop_back();
    } else if (!rooted) {
      elements.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out += '/';
    out += elements[k];
  }
  return out.empty() ? "." : out;
}

std::string joinRemotePath(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::string cleanJoinRemotePath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanRemotePath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanRemotePath(joined);
}

std::string remoteParent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanRemotePath(path.substr(0, slash + 1));
}

std::string trimTrailingSlashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

bool isChildName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tavik
