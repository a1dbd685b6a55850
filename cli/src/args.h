#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A small declarative command-line parser: the program describes its tree of
// commands once, and the parser matches arguments against it, writes help,
// usage and error texts and reports how the process must end.
namespace mirelon_pay::args {

/// Checks one option value; returns the reason text when it is invalid.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

struct PossibleValue {
  std::string value;
  std::string help;  // may be empty
};

struct OptionSpec {
  std::string id;  // the record field; the long name is the id with '-' for '_'
  char short_name = 0;
  std::string value_name;  // empty for a switch
  std::string help;
  std::optional<std::string> default_value;
  std::optional<std::string> env;
  std::vector<PossibleValue> possible_values;
  ValueCheck check;
  std::vector<std::string> conflicts_with;  // ids
  std::vector<std::string> requires_ids;    // ids that must be given with it
  bool global = false;                      // accepted at every level below too

  std::string long_name() const;
  bool is_switch() const { return value_name.empty(); }
};

struct PositionalSpec {
  std::string id;
  std::string value_name;
  std::string help;
  bool required = false;
};

/// Options of which at most one may be given; with `required`, exactly one.
struct GroupSpec {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // shown by --help when not empty
  std::vector<std::string> aliases;
  bool hidden = false;
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  std::vector<GroupSpec> groups;
  std::vector<CommandSpec> subcommands;
  std::string version;  // the top level's; enables -V/--version
};

/// What one level of the tree received.
struct Matches {
  const CommandSpec* command = nullptr;
  /// Values of options and positionals by id, after env fallback and defaults.
  std::map<std::string, std::string> values;
  /// Switches that are on.
  std::map<std::string, bool> switches;
  std::unique_ptr<Matches> subcommand;

  bool has(const std::string& id) const { return values.contains(id); }
  std::optional<std::string> get(const std::string& id) const;
  bool flag(const std::string& id) const;
};

/// The parse ended the run: print `text` to stdout or stderr, exit `status`.
struct Exit {
  int status = 0;
  bool to_stdout = false;
  std::string text;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

/// Matches `args` (without the program name) against `root`. Values of the
/// global options are collected into the top level's `values`/`switches`.
std::variant<Matches, Exit> parse(const CommandSpec& root, const std::vector<std::string>& args,
                                  const std::string& bin_name, const EnvLookup& env);

/// The help of a command: `path` names it from the top level.
std::string render_help(const CommandSpec& root, const std::vector<const CommandSpec*>& path,
                        const std::string& bin_name, bool long_form);

}  // namespace mirelon_pay::args
