#include "setup/setup.h"

#include "base/utf8.h"
#include "setup/options.h"
#include "setup/ui.h"

namespace tavik {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The options were not understood: the parser's own text after our first line.
int optionsRejected(std::string_view command, const optionSet& options) {
  say("The options of " + std::string(command) + " were not understood:\n" +
          std::string(utf8::trimSpace(options.output())),
      true, false);
  return 2;
}

constexpr std::string_view kGoBack =
    "Go back to Quillmere in Chrome or Firefox and press \"Check again\".";

}  // namespace

status listFlag::add(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = utf8::trimSpace(text.substr(start, comma - start));
    if (!piece.empty()) values.emplace_back(piece);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::string listFlag::text() const { return joined(values, ","); }

std::string installedText(const installResult& result) {
  std::string out = "The helper is installed in " + result.dir + "\n";
  out += "Registered for: " + joined(result.registered, ", ") + "\n";
  out += "Extensions that may use it:\n";
  for (const auto* ids : {&result.extensions, &result.addOns}) {
    for (const auto& id : *ids) out += "  " + id + std::string(sourceLabel(id)) + "\n";
  }
  out += "\n";
  out += kGoBack;
  return out;
}

std::string setupDoneText(const installResult& result) {
  std::string out =
      "The helper is installed.\n\n" + std::string(kGoBack) + "\n\nInstalled in: " + result.dir;
  std::vector<std::string> copies;
  for (const auto* ids : {&result.extensions, &result.addOns}) {
    for (const auto& id : *ids) {
      if (!isBuiltInID(id)) copies.push_back(id);
    }
  }
  if (!copies.empty()) {
    out +=
        "\n\nIt also serves these copies of the extension (added earlier): " + joined(copies, ", ");
  }
  return out;
}

int runSetup() {
  auto result = install(setupOptions{});
  if (!result) {
    showMessage(kMessageTitle, "The setup did not work.\n\n" + result.error().text(), true);
    return 1;
  }
  showMessage(kMessageTitle, setupDoneText(*result), false);
  return 0;
}

int cmdInstall(const std::vector<std::string>& args) {
  listFlag extensionIDs;
  setupOptions opts;
  bool quiet = false;
  optionSet options("install");
  options.addValue("extension-id",
                   "address of an extra extension that may use the helper (a copy loaded from a "
                   "folder)",
                   [&](std::string_view v) { return extensionIDs.add(v); });
  options.addSwitch("reset-extensions", "forget the extra addresses of an earlier setup",
                    &opts.resetExtensions);
  options.addText("dir", "folder to install into", &opts.dir);
  options.addSwitch("no-copy", "register this program where it is, without copying it",
                    &opts.noCopy);
  options.addSwitch("quiet", "print nothing but errors", &quiet);
  if (!options.parse(args)) return optionsRejected("install", options);

  opts.extensionIDs = extensionIDs.values;
  auto result = install(opts);
  if (!result) {
    say("Setup failed: " + result.error().text(), true, false);
    return 1;
  }
  say(installedText(*result), false, quiet);
  return 0;
}

int cmdUninstall(const std::vector<std::string>& args) {
  setupOptions opts;
  bool quiet = false;
  optionSet options("uninstall");
  options.addText("dir", "folder the helper was installed into", &opts.dir);
  options.addSwitch("quiet", "print nothing but errors", &quiet);
  if (!options.parse(args)) return optionsRejected("uninstall", options);

  if (auto removed = uninstall(opts); !removed) {
    say("Removal failed: " + removed.error().text(), true, false);
    return 1;
  }
  say("The helper is removed.", false, quiet);
  return 0;
}

}  // namespace tavik
