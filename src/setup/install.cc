#include "setup/install.h"

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "host/json_encoder.h"
#include "host/json_reader.h"
#include "host/server.h"
#include "os/sysfs.h"

namespace tavik {

using sysfs::keyBase;

const std::vector<browser> browsers = {
    {"Google Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     keyBase::configFolder, "google-chrome/NativeMessagingHosts", manifestKind::chromium},
    {"Microsoft Edge",
     "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     keyBase::configFolder, "microsoft-edge/NativeMessagingHosts", manifestKind::chromium},
    {"Brave",
     "Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     keyBase::configFolder, "BraveSoftware/Brave-Browser/NativeMessagingHosts",
     manifestKind::chromium},
    {"Chromium", "Software\\Chromium\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     keyBase::configFolder, "chromium/NativeMessagingHosts", manifestKind::chromium},
    // ~/.mozilla even where Firefox keeps its profiles below ~/.config.
    {"Firefox", "Software\\Mozilla\\NativeMessagingHosts\\com.tavik.quillmere_helper",
     keyBase::homeFolder, ".mozilla/native-messaging-hosts", manifestKind::firefox},
};

const std::vector<std::string> kWebStoreIDs = {"lkdnahcpbgmofjeilnkcbhdmpoagfejc"};
const std::vector<std::string> kFirefoxAddOnIDs = {"quillmere@tavik.com"};

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

// `builtIn` followed by `extra`, trimmed, without empty or repeated entries.
std::vector<std::string> withBuiltIn(const std::vector<std::string>& builtIn,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> taken;
  auto take = [&](const std::string& entry) {
    std::string_view id = utf8::trimSpace(entry);
    if (id.empty() || std::find(taken.begin(), taken.end(), id) != taken.end()) return;
    taken.emplace_back(id);
  };
  for (const auto& entry : builtIn) take(entry);
  for (const auto& entry : extra) take(entry);
  return taken;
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

error typeError(std::string_view member, const json::value& v, std::string_view want) {
  return error("json: cannot unmarshal " + std::string(json::typeName(v)) + " into the member \"" +
               std::string(member) + "\" of type " + std::string(want));
}

// Reads one string member; null leaves the field as it is.
status readString(std::string_view member, const json::value& v, std::string& field) {
  if (std::holds_alternative<std::nullptr_t>(v.v)) return {};
  const auto* text = std::get_if<std::string>(&v.v);
  if (!text) return fail(typeError(member, v, "string"));
  field = *text;
  return {};
}

status readStrings(std::string_view member, const json::value& v, std::vector<std::string>& field) {
  if (std::holds_alternative<std::nullptr_t>(v.v)) return {};
  const auto* items = std::get_if<json::array>(&v.v);
  if (!items) return fail(typeError(member, v, "[]string"));
  std::vector<std::string> values;
  for (const auto& item : *items) {
    std::string s;
    if (auto ok = readString(member, item, s); !ok) return ok;
    values.push_back(std::move(s));
  }
  field = std::move(values);
  return {};
}

}  // namespace

std::string exeName() { return "tavik-files-helper" + std::string(sysfs::kExecutableSuffix); }

sysfs::storeKey hostKey(const browser& b) {
  if (sysfs::kWindows) return {std::string(b.keyPath)};
  return {std::string(b.linuxDir) + "/" + std::string(kManifestFileName), b.linuxBase};
}

bool isExtensionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isWebStoreID(std::string_view id) {
  return std::find(kWebStoreIDs.begin(), kWebStoreIDs.end(), id) != kWebStoreIDs.end();
}

bool isAddOnID(std::string_view id) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (id.starts_with('{')) {
    constexpr std::string_view kShape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (id.size() != kShape.size()) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      if (kShape[i] == 'x' ? !hex(id[i]) : id[i] != kShape[i]) return false;
    }
    return true;
  }
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  };
  const size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i != at && !allowed(id[i])) return false;
  }
  return true;
}

bool isBuiltInID(std::string_view id) {
  return isWebStoreID(id) ||
         std::find(kFirefoxAddOnIDs.begin(), kFirefoxAddOnIDs.end(), id) != kFirefoxAddOnIDs.end();
}

std::string_view sourceLabel(std::string_view id) {
  if (isWebStoreID(id)) return " (Chrome Web Store)";
  if (isBuiltInID(id)) return " (Firefox Add-ons)";
  return " (added with --extension-id)";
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
  return withBuiltIn(kWebStoreIDs, extra);
}

std::vector<std::string> allowedAddOnIDs(const std::vector<std::string>& extra) {
  return withBuiltIn(kFirefoxAddOnIDs, extra);
}

namespace {

// Written by hand rather than through a document model: the byte layout is part of
// what browsers and tests read, and the members already stand in ascending order
// (both list members sort before "description").
std::string manifestText(std::string_view listMember, const std::vector<std::string>& entries,
                         const std::string& exePath) {
  auto member = [](std::string& out, std::string_view name) {
    out += "  ";
    json::encodeString(name, out);
    out += ": ";
  };
  std::string out = "{\n";
  member(out, listMember);
  if (entries.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      out += "    ";
      json::encodeString(entries[i], out);
      out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n";
  member(out, "description");
  json::encodeString(kManifestDescription, out);
  out += ",\n";
  member(out, "name");
  json::encodeString(kHostName, out);
  out += ",\n";
  member(out, "path");
  json::encodeString(exePath, out);
  out += ",\n";
  member(out, "type");
  json::encodeString("stdio", out);
  out += "\n}";
  return out;
}

}  // namespace

result<std::string> buildManifest(const std::string& exePath,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> origins;
  for (const auto& id : allowedIDs(extra)) origins.push_back(originOf(id));
  return manifestText("allowed_origins", origins, exePath);
}

result<std::string> buildFirefoxManifest(const std::string& exePath,
                                         const std::vector<std::string>& extraAddOns) {
  return manifestText("allowed_extensions", allowedAddOnIDs(extraAddOns), exePath);
}

result<registrationFile> readRegistration(const std::string& path) {
  auto text = sysfs::readFile(path);
  if (!text) return fail(text.error());
  auto doc = json::read(*text);
  if (!doc) return fail(doc.error());
  registrationFile file;
  if (std::holds_alternative<std::nullptr_t>(doc->v)) return file;
  const auto* members = std::get_if<json::object>(&doc->v);
  if (!members) {
    return fail("json: cannot unmarshal " + std::string(json::typeName(*doc)) +
                " into a registration file");
  }
  for (const auto& [name, value] : *members) {
    status read;
    if (utf8::equalFold(name, "name")) {
      read = readString(name, value, file.Name);
    } else if (utf8::equalFold(name, "path")) {
      read = readString(name, value, file.Path);
    } else if (utf8::equalFold(name, "type")) {
      read = readString(name, value, file.entryType);
    } else if (utf8::equalFold(name, "allowed_origins")) {
      read = readStrings(name, value, file.AllowedOrigins);
    } else if (utf8::equalFold(name, "allowed_extensions")) {
      read = readStrings(name, value, file.AllowedExtensions);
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

std::vector<std::string> earlierAddOnIDs(const std::string& path) {
  auto file = readRegistration(path);
  if (!file) return {};
  std::vector<std::string> ids;
  for (const auto& id : file->AllowedExtensions) {
    if (isAddOnID(id)) ids.push_back(id);
  }
  return ids;
}

std::pair<std::vector<std::string>, status> registerHost(const manifestPaths& manifests) {
  std::vector<std::string> registered;
  for (const auto& b : browsers) {
    if (auto written = sysfs::writeHostKey(hostKey(b), manifests.of(b.manifest)); !written) {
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
      found.push_back({std::string(b.displayName), *manifest, b.manifest});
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

namespace {

// This program's moved-aside copies in `dir`, as full paths. Only our own: the folder
// may be one the user keeps other files in (--dir), and a broader rule would delete
// them.
std::vector<std::string> ownLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  auto names = sysfs::listDir(dir);
  if (!names) return found;
  const std::string prefix = exeName() + ".old-";
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) found.push_back(sysfs::joinLocalPath(dir, name));
  }
  return found;
}

}  // namespace

void cleanOld(const std::string& dir) {
  for (const auto& leftover : ownLeftovers(dir)) (void)sysfs::removeFile(leftover);
}

namespace {

// The extra entries split by the manifest that can use each: Chromium's addresses and
// Firefox's add-on IDs.
struct extraIDs {
  std::vector<std::string> addresses;
  std::vector<std::string> addOns;
};

result<extraIDs> splitExtensionIDs(const std::vector<std::string>& ids) {
  extraIDs split;
  for (const auto& id : ids) {
    if (isExtensionID(id)) {
      split.addresses.push_back(id);
    } else if (isAddOnID(id)) {
      split.addOns.push_back(id);
    } else if (id.starts_with('{') || id.find('@') != std::string::npos) {
      // Meant for Firefox, as its form shows: say what Firefox takes.
      return fail(quote(id) + " is not a Firefox add-on ID (name@domain or a GUID in braces)");
    } else {
      return fail(quote(id) + " is not an extension address (32 letters from a to p)");
    }
  }
  return split;
}

// Writes the manifest of one kind; what a later install keeps of the earlier one comes
// from the file it replaces.
status writeManifest(const std::string& path, const result<std::string>& bytes) {
  if (!bytes) return fail(bytes.error());
  if (auto written = sysfs::writeFile(path, *bytes, 0644); !written) {
    return fail(wrapError("the registration file could not be written: ", written.error()));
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

// What a setup made, outermost first, as the record in the install folder keeps it:
// one line per folder ("folder", a tab, the path) or key holder ("holder", a tab, the
// registry path or folder).
struct setupRecord {
  std::vector<std::string> folders;  // the install folder and the parents made for it
  std::vector<std::string> holders;  // what holds the browsers' keys and the program entry
};

constexpr std::string_view kFolderLine = "folder\t";
constexpr std::string_view kHolderLine = "holder\t";

// An absent or damaged record names nothing, so nothing more is removed.
setupRecord readSetupRecord(const std::string& path) {
  setupRecord record;
  auto text = sysfs::readFile(path);
  if (!text) return record;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with(kFolderLine) && line.size() > kFolderLine.size()) {
      record.folders.emplace_back(line.substr(kFolderLine.size()));
    } else if (line.starts_with(kHolderLine) && line.size() > kHolderLine.size()) {
      record.holders.emplace_back(line.substr(kHolderLine.size()));
    }
  }
  return record;
}

status writeSetupRecord(const std::string& path, const setupRecord& record) {
  std::string text;
  for (const auto& folder : record.folders) text += std::string(kFolderLine) + folder + "\n";
  for (const auto& holder : record.holders) text += std::string(kHolderLine) + holder + "\n";
  return sysfs::writeFile(path, text, 0644);
}

// Appends the entries of `more` that `to` lacks. A name with a line feed cannot be
// recorded, and what is not recorded is never removed.
void addMissing(std::vector<std::string>& to, const std::vector<std::string>& more) {
  for (const auto& entry : more) {
    if (entry.find('\n') != std::string::npos) continue;
    if (std::find(to.begin(), to.end(), entry) == to.end()) to.push_back(entry);
  }
}

// The holders of every browser's key, and of the program entry, that do not exist
// yet: what the registration is about to make.
std::vector<std::string> missingHolders() {
  std::vector<std::string> missing;
  for (const auto& b : browsers) addMissing(missing, sysfs::missingKeyHolders(hostKey(b)));
  if (sysfs::kWindows) {
    addMissing(missing, sysfs::missingKeyHolders(sysfs::programEntryKey(kProgramEntryName)));
  }
  return missing;
}

// Removes the recorded paths that hold nothing now, innermost first; what holds
// anything stays, whoever's it is.
template <class removeFunc>
void removeEmpty(const std::vector<std::string>& recorded, removeFunc remove) {
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) (void)remove(*it);
}

// An argument in double quotes as a Windows program reads it back: backslashes
// before the closing quote are doubled (a path holds no double quote).
std::string quotedArgument(const std::string& arg) {
  const size_t kept = arg.find_last_not_of('\\');
  const size_t trailing = kept == std::string::npos ? arg.size() : arg.size() - kept - 1;
  return "\"" + arg + std::string(trailing, '\\') + "\"";
}

std::uint32_t sizeInKiB(const std::vector<std::string>& files) {
  std::uint64_t bytes = 0;
  for (const auto& f : files) {
    if (auto size = sysfs::fileSize(f)) bytes += *size;
  }
  return static_cast<std::uint32_t>((bytes + 1023) / 1024);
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
  auto given = splitExtensionIDs(opts.extensionIDs);
  if (!given) return fail(given.error());
  auto self = ownPath();
  if (!self) return fail(self.error());
  auto dir = installDir(opts);
  if (!dir) return fail(dir.error());
  setupRecord made;
  made.folders = sysfs::missingFolders(*dir);
  if (auto madeDirs = sysfs::makeDirs(*dir, 0755); !madeDirs) {
    return fail(wrapError("the folder " + *dir + " could not be made: ", madeDirs.error()));
  }

  std::string exe = *self;
  if (!opts.noCopy) {
    auto placed = placeExecutable(*self, *dir);
    if (!placed) return fail(placed.error());
    exe = *placed;
  }

  const manifestPaths paths{sysfs::joinLocalPath(*dir, kManifestFileName),
                            sysfs::joinLocalPath(*dir, kFirefoxManifestFileName)};
  extraIDs extra;
  if (!opts.resetExtensions) {
    extra.addresses = earlierExtensionIDs(paths.chromium);
    extra.addOns = earlierAddOnIDs(paths.firefox);
  }
  extra.addresses.insert(extra.addresses.end(), given->addresses.begin(), given->addresses.end());
  extra.addOns.insert(extra.addOns.end(), given->addOns.begin(), given->addOns.end());

  if (auto written = writeManifest(paths.chromium, buildManifest(exe, extra.addresses)); !written) {
    return fail(written.error());
  }
  if (auto written = writeManifest(paths.firefox, buildFirefoxManifest(exe, extra.addOns));
      !written) {
    return fail(written.error());
  }
  made.holders = missingHolders();
  auto [registered, status] = registerHost(paths);
  if (!status) return fail(status.error());
  if (auto listed =
          sysfs::writeProgramEntry(kProgramEntryName, programEntryFor(exe, *dir, opts.dir));
      !listed) {
    return fail(wrapError("the entry in the list of installed programs could not be written: ",
                          listed.error()));
  }
  // Added to what an earlier setup into this folder made. A record that cannot be
  // written costs only a cleaner uninstall.
  const std::string recordPath = sysfs::joinLocalPath(*dir, kSetupRecordFileName);
  setupRecord record = readSetupRecord(recordPath);
  addMissing(record.folders, made.folders);
  addMissing(record.holders, made.holders);
  (void)writeSetupRecord(recordPath, record);

  return installResult{*dir,
                       exe,
                       paths.chromium,
                       std::move(registered),
                       allowedIDs(extra.addresses),
                       paths.firefox,
                       allowedAddOnIDs(extra.addOns)};
}

sysfs::programEntry programEntryFor(const std::string& exe, const std::string& dir,
                                    const std::string& givenDir) {
  // The installed copy removes the installation it belongs to: a folder other than
  // the default one is named, since the copy would otherwise look in the default one.
  std::string uninstall = quotedArgument(exe) + " uninstall";
  std::string where = givenDir.empty() ? "" : " --dir " + quotedArgument(givenDir);
  return {.DisplayName = "Quillmere helper",
          .DisplayVersion = std::string(kVersion),
          .Publisher = "Tavik",
          .InstallLocation = dir,
          .DisplayIcon = exe,
          .UninstallString = uninstall + where,
          .QuietUninstallString = uninstall + " --quiet" + where,
          .EstimatedSizeKiB = sizeInKiB({exe, sysfs::joinLocalPath(dir, kManifestFileName),
                                         sysfs::joinLocalPath(dir, kFirefoxManifestFileName)})};
}

status uninstall(const setupOptions& opts) {
  auto dir = installDir(opts);
  if (!dir) return fail(dir.error());
  const std::string recordPath = sysfs::joinLocalPath(*dir, kSetupRecordFileName);
  const setupRecord made = readSetupRecord(recordPath);
  if (auto removed = unregisterHost(); !removed) return removed;
  if (auto removed = sysfs::deleteProgramEntry(kProgramEntryName);
      !removed && removed.error().kind() != errorKind::kNotFound) {
    return fail(wrapError("the entry in the list of installed programs could not be removed: ",
                          removed.error()));
  }
  removeEmpty(made.holders, sysfs::removeEmptyKeyHolder);

  (void)sysfs::removeFile(sysfs::joinLocalPath(*dir, kManifestFileName));
  (void)sysfs::removeFile(sysfs::joinLocalPath(*dir, kFirefoxManifestFileName));
  const std::string exe = sysfs::joinLocalPath(*dir, exeName());
  auto deleted = sysfs::removeFile(exe);
  if (!deleted && deleted.error().kind() != errorKind::kNotFound) {
    // As a rule the copy runs (the uninstall was started from it, or a browser runs
    // the host): move it aside for a later install or uninstall to remove.
    (void)sysfs::renameReplacing(exe, movedAsideName(exe));
  }
  cleanOld(*dir);
  (void)sysfs::removeFile(recordPath);
  if (!sysfs::removeDir(*dir) && sysfs::exists(*dir)) {
    // A copy that still runs stays, moved aside: the folders that the setup made stay
    // recorded for the uninstall or install that removes it. What else holds the
    // folder is someone else's, and the folder stays with it.
    if (!made.folders.empty() && !ownLeftovers(*dir).empty()) {
      (void)writeSetupRecord(recordPath, {made.folders, {}});
    }
    return {};
  }
  removeEmpty(made.folders, sysfs::removeDir);
  return {};
}

}  // namespace tavik
