// The command-line option parser of the install and uninstall commands.
//
// An option is written with one or two dashes ("-dir", "--dir"); its value follows
// "=" in the same argument or, for an option that takes one, is the next argument.
// A switch takes no next argument but accepts "=" and a truth value ("1 0 t f T F
// true false TRUE FALSE True False"). Options end at "--" (consumed), a lone "-", or
// the first argument without a leading dash. "-h", "-help", "--h" and "--help" ask
// for help. Messages (an error line, the usage listing) are written into a text
// buffer, never to the console, so the caller decides how to show them.
//
// Thread-safety: an optionSet is used by one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik {

class optionSet {
 public:
  // `name` appears in the usage listing ("Usage of install:").
  explicit optionSet(std::string name) : name_(std::move(name)) {}

  // An option with a text value, shown as "string" in the usage listing; a later use
  // replaces an earlier one.
  void addText(std::string name, std::string help, std::string* target);
  // A switch: set to true by its name alone, or to an attached truth value.
  void addSwitch(std::string name, std::string help, bool* target);
  // An option with a value handed to `set` at each use, shown as "value". A failing
  // `set` fails the parse with "invalid value <value, quoted> for flag -<name>: <why>".
  void addValue(std::string name, std::string help, std::function<status(std::string_view)> set);

  // Parses `args`. On success the arguments after the options are in rest(). On
  // failure the error names it and output() holds its line and the usage listing;
  // a request for help fails with output() holding the usage listing alone.
  status parse(const std::vector<std::string>& args);

  // What the parser wrote: error lines and usage listings.
  const std::string& output() const { return output_; }
  // The arguments after the options (ignored by the setup commands).
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:\n" and one entry per option in alphabetical order.
  std::string usage() const;

 private:
  enum class kind { text, toggle, value };
  struct option {
    std::string name;
    std::string help;
    kind type;
    std::function<status(std::string_view)> set;
  };

  const option* find(std::string_view name) const;
  error failWith(std::string message);

  std::string name_;
  std::vector<option> options_;
  std::string output_;
  std::vector<std::string> rest_;
};

// The usual truth values: "1 t T TRUE true True" and "0 f F FALSE false False".
result<bool> parseTruth(std::string_view text);

}  // namespace tavik
