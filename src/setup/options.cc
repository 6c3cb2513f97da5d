#include "setup/options.h"

#include <algorithm>

namespace tavik {

result<bool> parseTruth(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return fail("parse error");
}

void optionSet::addText(std::string name, std::string help, std::string* target) {
  options_.push_back(
      {std::move(name), std::move(help), kind::text, [target](std::string_view v) -> status {
         *target = std::string(v);
         return {};
       }});
}

void optionSet::addSwitch(std::string name, std::string help, bool* target) {
  options_.push_back(
      {std::move(name), std::move(help), kind::toggle, [target](std::string_view v) -> status {
         auto truth = parseTruth(v);
         if (!truth) return fail(truth.error());
         *target = *truth;
         return {};
       }});
}

void optionSet::addValue(std::string name, std::string help,
                         std::function<status(std::string_view)> set) {
  options_.push_back({std::move(name), std::move(help), kind::value, std::move(set)});
}

const optionSet::option* optionSet::find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::string optionSet::usage() const {
  std::vector<const option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const option* o : sorted) {
    out += "  -" + o->name;
    if (o->type == kind::text) out += " string";
    if (o->type == kind::value) out += " value";
    out += "\n    \t" + o->help + "\n";
  }
  return out;
}

error optionSet::failWith(std::string message) {
  output_ += message + "\n";
  output_ += usage();
  return error(std::move(message));
}

status optionSet::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++next;
      break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(failWith("bad flag syntax: " + arg));
    }
    ++next;

    std::optional<std::string_view> attached;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const option* o = find(name);
    if (o == nullptr) {
      if (name == "help" || name == "h") {
        output_ += usage();
        return fail("flag: help requested");
      }
      return fail(failWith("flag provided but not defined: -" + std::string(name)));
    }

    if (o->type == kind::toggle) {
      std::string_view value = attached.value_or("true");
      if (auto set = o->set(value); !set) {
        return fail(failWith("invalid boolean value " + quote(value) + " for -" +
                             std::string(name) + ": " + set.error().text()));
      }
      continue;
    }
    if (!attached) {
      if (next == args.size()) {
        return fail(failWith("flag needs an argument: -" + std::string(name)));
      }
      attached = args[next++];
    }
    if (auto set = o->set(*attached); !set) {
      return fail(failWith("invalid value " + quote(*attached) + " for flag -" + std::string(name) +
                           ": " + set.error().text()));
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return {};
}

}  // namespace tavik
