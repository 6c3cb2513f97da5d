#include "setup/status_report.h"

#include <set>

#include "host/server.h"
#include "os/sysfs.h"
#include "setup/install.h"

namespace tavik {

namespace {

std::string idLine(const std::string& id) {
  return "  " + id + std::string(sourceLabel(id)) + "\n";
}

// The browser that reads a manifest, as the block about it names it: "Chrome" stands
// for the whole Chromium family.
std::string_view readerName(manifestKind kind) {
  return kind == manifestKind::firefox ? "Firefox" : "Chrome";
}

// What one manifest says: the program it starts and the extensions it lets in.
std::string manifestBlock(const std::string& manifestPath, manifestKind kind) {
  auto file = readRegistration(manifestPath);
  if (!file) {
    return "The registration file " + manifestPath + " cannot be read (" + file.error().text() +
           "). Set the helper up again.\n";
  }
  std::string out = std::string(readerName(kind)) + " starts: " + file->Path + " (" +
                    (sysfs::exists(file->Path) ? "found" : "NOT FOUND: set the helper up again") +
                    ")\n";
  out += "Extensions that may use it:\n";
  for (const auto& origin : file->AllowedOrigins) {
    auto [id, ok] = idFromOrigin(origin);
    out += ok ? idLine(id) : "  " + origin + " (not an extension address Chrome accepts)\n";
  }
  for (const auto& id : file->AllowedExtensions) {
    out += isAddOnID(id) ? idLine(id) : "  " + id + " (not an add-on ID Firefox accepts)\n";
  }
  return out;
}

}  // namespace

std::string statusReport() {
  std::string out = "Quillmere helper " + std::string(kVersion) + " (" +
                    std::string(sysfs::systemName()) + "/" + std::string(sysfs::processorName()) +
                    ")\n";
  if (auto self = sysfs::executablePath()) out += "This program: " + *self + "\n";
  if (sysfs::kWindows) {
    auto listed = sysfs::programEntryUninstallString(kProgramEntryName);
    out += listed ? "Apps & features: listed (removed with " + *listed + ")\n"
                  : "Apps & features: not listed\n";
  }

  const std::vector<registration> found = registrations();
  if (found.empty()) {
    out +=
        "Registered for: nothing yet (open this program once, without arguments, to set it "
        "up)\n";
    return out;
  }
  out += "Registered for:\n";
  for (const auto& r : found) out += "  " + r.browser + " -> " + r.manifest + "\n";

  // Each distinct manifest once, in the order the browsers first name it.
  std::set<std::string> handled;
  for (const auto& r : found) {
    if (handled.insert(r.manifest).second) out += manifestBlock(r.manifest, r.reader);
  }
  return out;
}

}  // namespace tavik
