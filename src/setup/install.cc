#include "setup/install.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "host/json.h"
#include "os/sysfs.h"

namespace tavik {

const std::vector<browser> browsers = {
    {"Google Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     "google-chrome"},
    {"Microsoft Edge",
     "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     "microsoft-edge"},
    {"Brave",
     "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     "BraveSoftware/Brave-Browser"},
    {"Chromium", "Software\\Chromium\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     "chromium"},
};

const std::vector<std::string> webStoreIDs = {"lkdnahcpbgmofjeilnkcbhdmpoagfejc"};

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

std::string originOf(std::string_view id) {
  return std::string(kOriginPrefix) + std::string(id) + "/";
}

// target + ".old-" + nanoseconds since 1970: a name no earlier copy can hold.
std::string movedAsideName(const std::string& target) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return target + ".old-" +
         std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

status copyBytes(sysfs::file& from, sysfs::file& to) {
  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    auto n = from.read(buf);
    if (!n) {
      if (n.error().kind() == errorKind::kEndOfStream) return {};
      return fail(n.error());
    }
    if (auto written = to.writeAll(std::span(buf).first(*n)); !written) return written;
  }
}

// The JSON reader's message without its "[json.exception.parse_error.101] " tag.
std::string readerMessage(const nlohmann::ordered_json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    if (size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string_view jsonTypeName(const nlohmann::ordered_json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

error typeError(std::string_view member, const nlohmann::ordered_json& v, std::string_view want) {
  return error("json: cannot unmarshal " + std::string(jsonTypeName(v)) + " into the member \"" +
               std::string(member) + "\" of type " + std::string(want));
}

// Reads one string member; null leaves the field as it is.
status readString(std::string_view member, const nlohmann::ordered_json& v, std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(member, v, "string"));
  field = v.get<std::string>();
  return {};
}

status readStrings(std::string_view member, const nlohmann::ordered_json& v,
                   std::vector<std::string>& field) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeError(member, v, "[]string"));
  std::vector<std::string> values;
  for (const auto& item : v) {
    std::string s;
    if (auto ok = readString(member, item, s); !ok) return ok;
    values.push_back(std::move(s));
  }
  field = std::move(values);
  return {};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string exeName() { return "tavik-files-helper" + std::string(sysfs::kExecutableSuffix); }

std::string hostKey(const browser& b) {
  if (sysfs::kWindows) return std::string(b.keyPath);
  return std::string(b.configDir) + "/NativeMessagingHosts/" + std::string(manifestFileName);
}

bool isExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isWebStoreID(std::string_view id) {
  for (const auto& known : webStoreIDs) {
    if (known == id) return true;
  }
  return false;
}

std::pair<std::string, bool> idFromOrigin(std::string_view origin) {
  if (origin.size() < kOriginPrefix.size() || !origin.starts_with(kOriginPrefix) ||
      !origin.ends_with('/')) {
    return {"", false};
  }
  origin.remove_prefix(kOriginPrefix.size());
  // "chrome-extension://" alone ends with the prefix's own slash: nothing is left.
  if (origin.ends_with('/')) origin.remove_suffix(1);
  return {std::string(origin), isExtensionID(origin)};
}

std::vector<std::string> allowedIDs(const std::vector<std::string>& extra) {
  std::vector<std::string> all = webStoreIDs;
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> taken;
  for (const auto& entry : all) {
    std::string_view id = trimSpace(entry);
    if (id.empty() || std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
    taken.emplace_back(id);
  }
  return taken;
}

result<std::string> buildManifest(const std::string& exePath,
                                  const std::vector<std::string>& extra) {
  // Written by hand rather than through a document model: the byte layout is part of
  // what browsers and tests read, and the members already stand in ascending order.
  auto member = [](std::string& out, std::string_view name) {
    out += "  ";
    json::encodeString(name, out);
    out += ": ";
  };
  std::string out = "{\n";
  member(out, "allowed_origins");
  std::vector<std::string> ids = allowedIDs(extra);
  if (ids.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < ids.size(); ++i) {
      out += "    ";
      json::encodeString(originOf(ids[i]), out);
      out += i + 1 < ids.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n";
  member(out, "description");
  json::encodeString(manifestDescription, out);
  out += ",\n";
  member(out, "name");
  json::encodeString(hostName, out);
  out += ",\n";
  member(out, "path");
  json::encodeString(exePath, out);
  out += ",\n";
  member(out, "type");
  json::encodeString("stdio", out);
  out += "\n}";
  return out;
}

result<registrationFile> readRegistration(const std::string& path) {
  auto text = sysfs::readFile(path);
  if (!text) return fail(text.error());
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(*text);
  } catch (const nlohmann::ordered_json::exception& e) {
    return fail(readerMessage(e));
  }
  registrationFile file;
  if (doc.is_null()) return file;
  if (!doc.is_object()) {
    return fail("json: cannot unmarshal " + std::string(jsonTypeName(doc)) +
                " into a registration file");
  }
  for (const auto& [name, value] : doc.items()) {
    status read;
    if (equalFold(name, "name")) {
      read = readString(name, value, file.Name);
    } else if (equalFold(name, "path")) {
      read = readString(name, value, file.Path);
    } else if (equalFold(name, "type")) {
      read = readString(name, value, file.entryType);
    } else if (equalFold(name, "allowed_origins")) {
      read = readStrings(name, value, file.AllowedOrigins);
    }
    if (!read) return fail(read.error());
  }
  return file;
}

std::vector<std::string> earlierExtensionIDs(const std::string& path) {
  auto file = readRegistration(path);
  if (!file) return {};
  std::vector<std::string> ids;
  for (const auto& origin : file->AllowedOrigins) {
    auto [id, ok] = idFromOrigin(origin);
    if (ok) ids.push_back(std::move(id));
  }
  return ids;
}

std::pair<std::vector<std::string>, status> registerHost(const std::string& manifestPath,
                                                         const std::string& /*manifest*/) {
  std::vector<std::string> registered;
  for (const auto& b : browsers) {
    if (auto written = sysfs::writeHostKey(hostKey(b), manifestPath); !written) {
      std::string prefix = "the registration for " + std::string(b.displayName) + " failed: ";
      return {registered, fail(wrapError(prefix, written.error()))};
    }
    registered.emplace_back(b.displayName);
  }
  return {registered, {}};
}

status unregisterHost() {
  for (const auto& b : browsers) {
    auto removed = sysfs::deleteHostKey(hostKey(b));
    if (!removed && removed.error().kind() != errorKind::kNotFound) {
      std::string prefix =
          "the registration for " + std::string(b.displayName) + " could not be removed: ";
      return fail(wrapError(prefix, removed.error()));
    }
  }
  return {};
}

std::vector<registration> registrations() {
  std::vector<registration> found;
  for (const auto& b : browsers) {
    if (auto manifest = sysfs::readHostKey(hostKey(b))) {
      found.push_back({std::string(b.displayName), *manifest});
    }
  }
  return found;
}

// ---- Install and uninstall ----

result<std::string> defaultInstallDir() {
  auto base = sysfs::userDataDir();
  if (!base) return fail(base.error());
  return sysfs::joinLocalPath(sysfs::joinLocalPath(*base, "Tavik"), "QuillmereHelper");
}

status copyFile(const std::string& source, const std::string& target) {
  auto in = sysfs::file::openForReading(source);
  if (!in) return fail(in.error());
  const std::string temporary = target + ".new";
  auto out = sysfs::file::create(temporary, 0755);
  if (!out) return fail(out.error());
  if (auto copied = copyBytes(*in, *out); !copied) {
    (void)out->close();
    (void)sysfs::removeFile(temporary);
    return copied;
  }
  if (auto closed = out->close(); !closed) {
    (void)sysfs::removeFile(temporary);
    return closed;
  }
  auto replaced = sysfs::renameReplacing(temporary, target);
  if (replaced) return {};

  // The target is as a rule a program that runs (Windows will not replace it), but
  // it may be renamed: move it aside and put the new copy in its place.
  const std::string aside = movedAsideName(target);
  if (!sysfs::renameReplacing(target, aside)) {
    (void)sysfs::removeFile(temporary);
    return replaced;
  }
  if (auto placed = sysfs::renameReplacing(temporary, target); !placed) {
    (void)sysfs::renameReplacing(aside, target);
    (void)sysfs::removeFile(temporary);
    return placed;
  }
  return {};
}

void cleanOld(const std::string& dir) {
  auto names = sysfs::listDir(dir);
  if (!names) return;
  // Only our own moved-aside copies: the folder may be one the user keeps other
  // files in (--dir), and a broader rule would delete them.
  const std::string prefix = exeName() + ".old-";
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) (void)sysfs::removeFile(sysfs::joinLocalPath(dir, name));
  }
}

namespace {

status validateExtensionIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!isExtensionID(id)) {
      return fail(quote(id) + " is not an extension address (32 letters from a to p)");
    }
  }
  return {};
}

result<std::string> ownPath() {
  auto reported = sysfs::executablePath();
  if (!reported) return fail(reported.error());
  auto resolved = sysfs::resolveLinks(*reported);
  if (!resolved) {
    return fail(wrapError("the path of this program could not be resolved: ", resolved.error()));
  }
  return resolved;
}

result<std::string> installDir(const setupOptions& opts) {
  if (!opts.dir.empty()) return opts.dir;
  return defaultInstallDir();
}

// Puts the program into `dir` unless it already runs from there; returns the path
// the manifest is to name.
result<std::string> placeExecutable(const std::string& self, const std::string& dir) {
  std::string target = sysfs::joinLocalPath(dir, exeName());
  if (!sysfs::sameFile(self, target)) {
    if (auto copied = copyFile(self, target); !copied) {
      return fail(wrapError("the helper could not be copied to " + dir + ": ", copied.error()));
    }
  }
  cleanOld(dir);
  return target;
}

}  // namespace

result<installResult> install(const setupOptions& opts) {
  if (auto valid = validateExtensionIDs(opts.extensionIDs); !valid) return fail(valid.error());
  auto self = ownPath();
  if (!self) return fail(self.error());
  auto dir = installDir(opts);
  if (!dir) return fail(dir.error());
  if (auto made = sysfs::makeDirs(*dir, 0755); !made) {
    return fail(wrapError("the folder " + *dir + " could not be made: ", made.error()));
  }

  std::string exe = *self;
  if (!opts.noCopy) {
    auto placed = placeExecutable(*self, *dir);
    if (!placed) return fail(placed.error());
    exe = *placed;
  }

  const std::string manifestPath = sysfs::joinLocalPath(*dir, manifestFileName);
  std::vector<std::string> extra;
  if (!opts.resetExtensions) extra = earlierExtensionIDs(manifestPath);
  extra.insert(extra.end(), opts.extensionIDs.begin(), opts.extensionIDs.end());

  auto manifest = buildManifest(exe, extra);
  if (!manifest) return fail(manifest.error());
  if (auto written = sysfs::writeFile(manifestPath, *manifest, 0644); !written) {
    return fail(wrapError("the registration file could not be written: ", written.error()));
  }
  auto [registered, status] = registerHost(manifestPath, *manifest);
  if (!status) return fail(status.error());

  return installResult{*dir, exe, manifestPath, std::move(registered), allowedIDs(extra)};
}

status uninstall(const setupOptions& opts) {
  auto dir = installDir(opts);
  if (!dir) return fail(dir.error());
  if (auto removed = unregisterHost(); !removed) return removed;

  (void)sysfs::removeFile(sysfs::joinLocalPath(*dir, manifestFileName));
  const std::string exe = sysfs::joinLocalPath(*dir, exeName());
  auto deleted = sysfs::removeFile(exe);
  if (!deleted && deleted.error().kind() != errorKind::kNotFound) {
    // As a rule the copy runs (the uninstall was started from it, or a browser runs
    // the host): move it aside for a later install or uninstall to remove.
    (void)sysfs::renameReplacing(exe, movedAsideName(exe));
  }
  cleanOld(*dir);
  (void)sysfs::removeDir(*dir);
  return {};
}

}  // namespace tavik
