/*
 * A command-line parser and help renderer driven by a tree of CommandSpec values. `parse` walks
 * the arguments one command level at a time and records values and switches into a Matches per
 * level, then returns the top Matches or an Exit that holds a status, a stdout-or-stderr choice
 * and the text to print. Parser keeps the path of commands entered so far, which every usage line
 * and help text reads, and a set of option ids typed on the command line, which validation
 * consults. A level is validated before descending into a subcommand or when its arguments run
 * out, and the root's global options are resolved last. Help text is built from the same specs and
 * escaped of control characters before it is returned.
 */
#include "cli/src/args.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "shared/src/text.h"

namespace mirelon_pay::args {

// The id with underscores turned into hyphens, e.g. "agent_name" -> "agent-name"; find_long
// compares typed names against this, so the id alone decides the spelling on the command line.
std::string OptionSpec::long_name() const {
  std::string name = id;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// Returns the recorded text, or nullopt when the id was neither given, nor filled from the
// environment, nor defaulted.
std::optional<std::string> Matches::get(const std::string& id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// A switch that was never recorded reads as false; record only ever stores true.
bool Matches::flag(const std::string& id) const {
  auto it = switches.find(id);
  return it != switches.end() && it->second;
}

namespace {

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// e.g. a value option with value_name "NAME" shows as "--agent-name <NAME>", a switch as just
// "--quiet"; used by usage lines, help rows and error messages alike.
std::string option_display(const OptionSpec& option) {
  std::string out = "--" + option.long_name();
  if (!option.is_switch()) out += " <" + option.value_name + ">";
  return out;
}

// Members appear in the group's order, each only when this command owns an option of that id, e.g.
// "<--a <X>|--b>".
std::string group_display(const CommandSpec& command, const GroupSpec& group) {
  std::vector<std::string> parts;
  for (const std::string& member : group.members) {
    for (const OptionSpec& option : command.options) {
      if (option.id == member) parts.push_back(option_display(option));
    }
  }
  return "<" + fmt::format("{}", fmt::join(parts, "|")) + ">";
}

// The command's own options come first, then, below the root, the root's global ones, so a global
// option is accepted and listed at every level; since lookups return the first match, a local
// option shadows a global one with the same name.
std::vector<const OptionSpec*> visible_options(const CommandSpec& root, const CommandSpec& command) {
  std::vector<const OptionSpec*> out;
  for (const OptionSpec& option : command.options) out.push_back(&option);
  if (&command != &root) {
    for (const OptionSpec& option : root.options) {
      if (option.global) out.push_back(&option);
    }
  }
  return out;
}

// path[0] is the root and is shown as `bin`, so root -> pix -> pay with bin "mirelon-pay" gives
// "mirelon-pay pix pay".
std::string command_path(const std::vector<const CommandSpec*>& path, const std::string& bin) {
  std::string out = bin;
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + path[i]->name;
  return out;
}

// Only required groups are shown; a positional is "<X>" when required and "[X]" otherwise;
// "<COMMAND>" is added when subcommands exist.
std::string usage_line(const std::vector<const CommandSpec*>& path, const std::string& bin) {
  const CommandSpec& command = *path.back();
  std::string out = "Usage: " + command_path(path, bin) + " [OPTIONS]";
  for (const GroupSpec& group : command.groups) {
    if (group.required) out += " " + group_display(command, group);
  }
  for (const PositionalSpec& positional : command.positionals) {
    out += positional.required ? " <" + positional.value_name + ">"
                               : " [" + positional.value_name + "]";
  }
  if (!command.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// Both branches are six columns wide, so long names line up whether or not a short form exists; a
// zero short_name means none.
std::string option_left(const OptionSpec& option) {
  std::string out = option.short_name ? fmt::format("  -{}, ", option.short_name) : "      ";
  return out + option_display(option);
}

// Shows the variable's current value, empty when unset; render_help_impl escapes the finished
// text, so this value cannot drive the terminal.
std::string env_note(const OptionSpec& option, const EnvLookup& env) {
  if (!option.env) return {};
  return fmt::format("[env: {}={}]", *option.env, env(*option.env).value_or(""));
}

// A left side as wide as `width` or wider gets no padding instead of an unsigned subtraction
// wrapping around.
std::string help_left_padded(const std::string& left, std::size_t width) {
  return left + std::string(width > left.size() ? width - left.size() : 0, ' ');
}

// Help texts are fixed by the program; their only outside input is the
// current value of an environment variable, which is shown escaped.
std::string render_help_impl(const CommandSpec& root, const std::vector<const CommandSpec*>& path,
                             const std::string& bin, bool long_form, const EnvLookup& env) {
  // The described command is the last on the path; long form prefers long_about and falls back to
  // about when it is empty.
  const CommandSpec& command = *path.back();
  std::string out;
  std::string about = long_form && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += about + "\n\n";
  out += usage_line(path, bin) + "\n";

  // Hidden subcommands are left out of the list, and "help" is always appended; names pad to the
  // longest one, e.g. "pix" pads to 4 beside "help".
  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandSpec& sub : command.subcommands) {
      if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
    }
    rows.emplace_back("help", std::string(kHelpCommandAbout));
    std::size_t width = 0;
    for (const auto& [name, text] : rows) width = std::max(width, name.size());
    out += "\nCommands:\n";
    for (const auto& [name, text] : rows) {
      out += "  " + help_left_padded(name, width) + "  " + text + "\n";
    }
  }

  // Long form puts each help on an indented line of its own with a blank line between entries;
  // short form aligns name and help in two columns.
  if (!command.positionals.empty()) {
    std::size_t width = 0;
    std::vector<std::string> lefts;
    for (const PositionalSpec& positional : command.positionals) {
      lefts.push_back(positional.required ? "<" + positional.value_name + ">"
                                          : "[" + positional.value_name + "]");
      width = std::max(width, lefts.back().size());
    }
    out += "\nArguments:\n";
    for (std::size_t i = 0; i < lefts.size(); ++i) {
      if (long_form) {
        out += "  " + lefts[i] + "\n          " + command.positionals[i].help + "\n";
        if (i + 1 < lefts.size()) out += "\n";
      } else {
        out += "  " + help_left_padded(lefts[i], width) + "  " + command.positionals[i].help + "\n";
      }
    }
  }

  // One option's help entry; notes are filled env note first, then the default.
  struct Row {
    std::string left;
    std::string help;
    std::vector<std::string> notes;   // [env: …], [default: …]
    std::vector<PossibleValue> values;
  };
  std::vector<Row> rows;
  for (const OptionSpec* option : visible_options(root, command)) {
    Row row{option_left(*option), option->help, {}, option->possible_values};
    if (auto note = env_note(*option, env); !note.empty()) row.notes.push_back(note);
    if (option->default_value) row.notes.push_back(fmt::format("[default: {}]", *option->default_value));
    rows.push_back(std::move(row));
  }
  // The parser answers -h/--help and -V/--version itself, so their rows are added here; version
  // appears only at the root and only when a version is set.
  rows.push_back({"  -h, --help",
                  long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')",
                  {},
                  {}});
  if (!root.version.empty() && &command == &root) rows.push_back({"  -V, --version", "Print version", {}, {}});

  out += "\nOptions:\n";
  if (long_form) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      out += row.left + "\n          " + row.help + "\n";
      // In long form, values with help texts get a "Possible values" list; otherwise the bare
      // names follow the notes in brackets.
      bool described = std::any_of(row.values.begin(), row.values.end(),
                                   [](const PossibleValue& v) { return !v.help.empty(); });
      if (described) {
        out += "\n          Possible values:\n";
        for (const PossibleValue& v : row.values) out += fmt::format("          - {}: {}\n", v.value, v.help);
      }
      if (!row.notes.empty()) out += "\n";
      for (const std::string& note : row.notes) out += "          " + note + "\n";
      if (!row.values.empty() && !described) {
        std::vector<std::string> names;
        for (const PossibleValue& v : row.values) names.push_back(v.value);
        out += fmt::format("          [possible values: {}]\n", fmt::join(names, ", "));
      }
      if (i + 1 < rows.size()) out += "\n";
    }
  } else {
    std::size_t width = 0;
    for (const Row& row : rows) width = std::max(width, row.left.size());
    for (const Row& row : rows) {
      std::string line = help_left_padded(row.left, width) + "  " + row.help;
      for (const std::string& note : row.notes) line += " " + note;
      if (!row.values.empty()) {
        std::vector<std::string> names;
        for (const PossibleValue& v : row.values) names.push_back(v.value);
        line += fmt::format(" [possible values: {}]", fmt::join(names, ", "));
      }
      out += line + "\n";
    }
  }
  // Line feeds are kept so the layout survives, while any other control character, such as one
  // from an environment value, is escaped.
  return mirelon_pay_shared::text::escape_controls(out, /*keep_line_feeds=*/true);
}

// Shown quoted in error messages: outside text must not drive the terminal.
std::string quoted(std::string_view value) {
  // Used for every piece of typed or environment text placed in an error message.
  return "'" + mirelon_pay_shared::text::escape_controls(value) + "'";
}

// Used once per parse; it holds references to the caller's spec, arguments, bin name and env
// lookup, which must outlive run().
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args, const std::string& bin,
         const EnvLookup& env)
      : root_(root), args_(args), bin_(bin), env_(env) {}

  // Every argument is checked for UTF-8 before any parsing; on failure path_ is set to the root
  // only so error() can build a usage line. Global env values and defaults are applied after all
  // levels parse.
  std::variant<Matches, Exit> run() {
    for (const std::string& arg : args_) {
      if (!mirelon_pay_shared::text::is_valid_utf8(arg)) {
        path_ = {&root_};
        return error("invalid UTF-8 was detected in one or more arguments");
      }
    }
    Matches top;
    if (auto exit = parse_level(root_, 0, top)) return std::move(*exit);
    if (auto exit = apply_global_env(top)) return std::move(*exit);
    return top;
  }

 private:
  // ---- outcomes ----

  Exit error(const std::string& message, const std::string& extra = "") {
    // Errors exit with status 2 on stderr, followed by the usage line of the command reached so
    // far.
    std::string text = "error: " + message + "\n";
    if (!extra.empty()) text += extra + "\n";
    text += "\n" + usage_line(path_, bin_) + "\n\nFor more information, try '--help'.\n";
    return Exit{2, false, text};
  }

  // Defaults to status 0 on stdout; parse_level asks for 2 on stderr when a command with
  // subcommands got no arguments at all.
  Exit help(bool long_form, int status = 0, bool to_stdout = true) {
    return Exit{status, to_stdout, render_help_impl(root_, path_, bin_, long_form, env_)};
  }

  Exit version() { return Exit{0, true, fmt::format("{} {}\n", root_.name, root_.version)}; }

  Exit invalid_value(const OptionSpec& option, std::string_view value, const std::string& reason) {
    return error(fmt::format("invalid value {} for '{}': {}", quoted(value), option_display(option),
                             mirelon_pay_shared::text::escape_controls(reason)));
  }

  // ---- lookup ----

  const OptionSpec* find_long(const CommandSpec& command, std::string_view name) const {
    for (const OptionSpec* option : visible_options(root_, command)) {
      if (option->long_name() == name) return option;
    }
    return nullptr;
  }

  // A plain char compare against visible options; the first match wins.
  const OptionSpec* find_short(const CommandSpec& command, char name) const {
    for (const OptionSpec* option : visible_options(root_, command)) {
      if (option->short_name == name) return option;
    }
    return nullptr;
  }

  // Exact name or alias first, then a unique prefix of either. "help" counts
  // as a subcommand name; it comes back as nullptr with `is_help` set.
  std::variant<const CommandSpec*, Exit> find_subcommand(const CommandSpec& command,
                                                          const std::string& token, bool& is_help) {
    // An exact name or alias beats any prefix, and exact "help" returns nullptr with is_help set.
    // Each subcommand is counted once however many of its names match the prefix.
    is_help = false;
    auto names_of = [](const CommandSpec& sub) {
      std::vector<std::string> names{sub.name};
      names.insert(names.end(), sub.aliases.begin(), sub.aliases.end());
      return names;
    };
    if (token == "help") {
      is_help = true;
      return static_cast<const CommandSpec*>(nullptr);
    }
    for (const CommandSpec& sub : command.subcommands) {
      for (const std::string& name : names_of(sub)) {
        if (name == token) return &sub;
      }
    }
    std::vector<const CommandSpec*> candidates;
    // A token that is also a prefix of "help" blocks a unique match: with a subcommand "history",
    // "h" names both 'history' and 'help' in the error instead of choosing one.
    bool help_candidate = std::string_view("help").starts_with(token);
    for (const CommandSpec& sub : command.subcommands) {
      for (const std::string& name : names_of(sub)) {
        if (name.starts_with(token)) {
          candidates.push_back(&sub);
          break;
        }
      }
    }
    if (candidates.size() == 1 && !help_candidate) return candidates.front();
    // A prefix only of "help" counts as help; an empty token is excluded, since every name starts
    // with it.
    if (candidates.empty() && help_candidate && !token.empty()) {
      is_help = true;
      return static_cast<const CommandSpec*>(nullptr);
    }
    std::string tip;
    if (!candidates.empty()) {
      std::vector<std::string> names;
      for (const CommandSpec* sub : candidates) names.push_back("'" + sub->name + "'");
      if (help_candidate) names.push_back("'help'");
      tip = fmt::format("\n  tip: some similar subcommands exist: {}", fmt::join(names, ", "));
    }
    return error(fmt::format("unrecognized subcommand {}", quoted(token)), tip);
  }

  // ---- matching ----

  // Takes the value of a value option: the attached text, else the next
  // argument unless it looks like an option.
  std::optional<Exit> take_value(const OptionSpec& option, std::optional<std::string> attached,
                                 std::size_t& i, std::string& value) {
    // Attached text wins even when empty ("--x=" gives ""). Otherwise the next argument is taken
    // unless it is a dash followed by more, so a lone "-" is a value; `i` then moves past it.
    if (attached) {
      value = *attached;
      return std::nullopt;
    }
    if (i + 1 >= args_.size() || (args_[i + 1].size() > 1 && args_[i + 1][0] == '-')) {
      return error(fmt::format("a value is required for '{}' but none was supplied", option_display(option)));
    }
    value = args_[++i];
    return std::nullopt;
  }

  // Possible values must match exactly; then the option's own check returns a reason text on
  // refusal, shown escaped.
  std::optional<Exit> check_value(const OptionSpec& option, std::string_view value) {
    if (!option.possible_values.empty()) {
      bool known = std::any_of(option.possible_values.begin(), option.possible_values.end(),
                               [&](const PossibleValue& v) { return v.value == value; });
      if (!known) {
        std::vector<std::string> names;
        for (const PossibleValue& v : option.possible_values) names.push_back(v.value);
        return error(fmt::format("invalid value {} for '{}'", quoted(value), option_display(option)),
                     fmt::format("  [possible values: {}]", fmt::join(names, ", ")));
      }
    }
    if (option.check) {
      if (auto reason = option.check(value)) return invalid_value(option, value, *reason);
    }
    return std::nullopt;
  }

  std::optional<Exit> record(const OptionSpec& option, const std::string& value, Matches& level,
                             Matches& top, std::set<std::string>& seen_here) {
    // The repeat check covers one level only: seen_here is made anew by each parse_level call.
    if (!seen_here.insert(option.id).second) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", option_display(option)));
    }
    if (!option.is_switch()) {
      if (auto exit = check_value(option, value)) return exit;
    }
    // Global options always land in the top Matches whatever level they were typed at; given_
    // keeps the id across levels for validate.
    Matches& target = option.global ? top : level;
    if (option.is_switch()) {
      target.switches[option.id] = true;
    } else {
      target.values[option.id] = value;
    }
    given_.insert(option.id);
    return std::nullopt;
  }

  // top_ is set by the first (root) call, so every deeper level writes globals into the root's
  // Matches.
  std::optional<Exit> parse_level(const CommandSpec& command, std::size_t i, Matches& level) {
    path_.push_back(&command);
    level.command = &command;
    Matches& top = top_ ? *top_ : level;
    if (!top_) top_ = &level;

    bool has_args = i < args_.size();
    // A command that needs a subcommand and got no further arguments prints short help to stderr
    // with status 2.
    if (!has_args && !command.subcommands.empty()) return help(false, 2, false);

    std::set<std::string> seen_here;
    std::size_t next_positional = 0;
    bool only_positionals = false;
    for (; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      // After "--" every argument is positional, even one starting with dashes, and no subcommand
      // is looked up.
      if (!only_positionals && arg == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && arg.starts_with("--")) {
        std::string name = arg.substr(2);
        std::optional<std::string> attached;
        // Splits at the first '=', so a value may itself contain '=': "--memo=a=b" gives "a=b".
        if (auto eq = name.find('='); eq != std::string::npos) {
          attached = name.substr(eq + 1);
          name.resize(eq);
        }
        // --help anywhere at this level prints long help for the current path; --version is
        // honoured only at the root.
        if (name == "help") return help(true);
        if (name == "version" && &command == &root_ && !root_.version.empty()) return version();
        const OptionSpec* option = find_long(command, name);
        if (option == nullptr) return error(fmt::format("unexpected argument {} found", quoted(arg)));
        std::string value;
        if (option->is_switch()) {
          if (attached) {
            return error(fmt::format("unexpected value {} for '{}' found; no more were expected",
                                     quoted(*attached), option_display(*option)));
          }
        } else if (auto exit = take_value(*option, attached, i, value)) {
          return exit;
        }
        if (auto exit = record(*option, value, level, top, seen_here)) return exit;
        continue;
      }
      // A cluster such as "-qv" is read letter by letter; a value option takes the rest of the
      // cluster, skipping one '=', so "-nfoo" and "-n=foo" both give "foo", and "-n" alone takes
      // the next argument.
      if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
        for (std::size_t j = 1; j < arg.size(); ++j) {
          char c = arg[j];
          if (c == 'h') return help(false);
          if (c == 'V' && &command == &root_ && !root_.version.empty()) return version();
          const OptionSpec* option = find_short(command, c);
          if (option == nullptr) {
            // decode_utf8 advances pos over one code point so a multibyte letter is shown whole;
            // when decoding fails only "-" is shown.
            std::size_t pos = j;
            std::string shown = "-";
            if (mirelon_pay_shared::text::decode_utf8(arg, pos)) shown += arg.substr(j, pos - j);
            return error(fmt::format("unexpected argument {} found", quoted(shown)));
          }
          std::string value;
          if (!option->is_switch()) {
            std::optional<std::string> attached;
            if (j + 1 < arg.size()) {
              attached = arg.substr(arg[j + 1] == '=' ? j + 2 : j + 1);
            }
            if (auto exit = take_value(*option, attached, i, value)) return exit;
            if (auto exit = record(*option, value, level, top, seen_here)) return exit;
            break;
          }
          if (auto exit = record(*option, value, level, top, seen_here)) return exit;
        }
        continue;
      }
      // This level is validated before descending, against only what came before the subcommand
      // name; the child then parses the remaining arguments and its result ends this level.
      if (!command.subcommands.empty() && !only_positionals) {
        bool is_help = false;
        auto found = find_subcommand(command, arg, is_help);
        if (auto* exit = std::get_if<Exit>(&found)) return std::move(*exit);
        if (is_help) return help_subcommand(i + 1);
        if (auto exit = validate(command, level)) return exit;
        level.subcommand = std::make_unique<Matches>();
        return parse_level(*std::get<const CommandSpec*>(found), i + 1, *level.subcommand);
      }
      // Positionals fill in declaration order; one beyond the last is an error.
      if (next_positional < command.positionals.size()) {
        level.values[command.positionals[next_positional++].id] = arg;
        continue;
      }
      return error(fmt::format("unexpected argument {} found", quoted(arg)));
    }

    // Running out of arguments at a command with subcommands means none was named.
    if (!command.subcommands.empty()) {
      std::vector<std::string> names;
      for (const CommandSpec& sub : command.subcommands) {
        if (!sub.hidden) names.push_back(sub.name);
      }
      names.push_back("help");
      return error(fmt::format("'{}' requires a subcommand but one was not provided",
                               command_path(path_, bin_)),
                   fmt::format("  [subcommands: {}]", fmt::join(names, ", ")));
    }
    return validate(command, level);
  }

  // `help` followed by a path of subcommands prints that command's help.
  std::optional<Exit> help_subcommand(std::size_t i) {
    // Walks the names after "help" down the spec, so "help pix pay" prints the long help of pix
    // pay; a further "help" stops at the command reached.
    for (; i < args_.size(); ++i) {
      const CommandSpec& command = *path_.back();
      if (command.subcommands.empty()) {
        return error(fmt::format("unrecognized subcommand {}", quoted(args_[i])));
      }
      bool is_help = false;
      auto found = find_subcommand(command, args_[i], is_help);
      if (auto* exit = std::get_if<Exit>(&found)) return std::move(*exit);
      if (is_help) return help(true);
      path_.push_back(std::get<const CommandSpec*>(found));
    }
    return help(true);
  }

  // Only value options with no value yet at this level read the environment; the value is UTF-8
  // checked and passes the same check_value as typed text. It is not added to given_, so it never
  // takes part in conflicts or requirements.
  std::optional<Exit> apply_env(Matches& target, const OptionSpec& option) {
    if (!option.env || option.is_switch() || target.values.contains(option.id)) return std::nullopt;
    auto value = env_(*option.env);
    if (!value) return std::nullopt;
    if (!mirelon_pay_shared::text::is_valid_utf8(*value)) {
      return error(fmt::format("invalid UTF-8 in the environment variable {}", *option.env));
    }
    if (auto exit = check_value(option, *value)) return exit;
    target.values[option.id] = *value;
    return std::nullopt;
  }

  // Environment fallbacks, defaults, conflicts and requirements of a level.
  std::optional<Exit> validate(const CommandSpec& command, Matches& level) {
    // Global options are skipped here and resolved once by apply_global_env after all levels.
    for (const OptionSpec& option : command.options) {
      if (option.global) continue;
      if (auto exit = apply_env(level, option)) return exit;
      if (option.default_value && !option.is_switch() && !level.values.contains(option.id)) {
        level.values[option.id] = *option.default_value;
      }
    }
    // Counts only options typed on the command line and holding a value or switch at this level;
    // environment values and defaults fill values but not given_.
    auto given_here = [&](const std::string& id) {
      return given_.contains(id) && (level.values.contains(id) || level.flag(id));
    };
    // A conflict is reported only when the other id names an option of this command, and parsing
    // stops at the first one found.
    for (const OptionSpec& option : command.options) {
      if (!given_here(option.id)) continue;
      for (const std::string& other_id : option.conflicts_with) {
        if (!given_here(other_id)) continue;
        for (const OptionSpec& other : command.options) {
          if (other.id == other_id) {
            return error(fmt::format("the argument '{}' cannot be used with '{}'", option_display(option),
                                     option_display(other)));
          }
        }
      }
    }
    // At most one member of a group may be given; the first two present, in option declaration
    // order, are named.
    for (const GroupSpec& group : command.groups) {
      std::vector<const OptionSpec*> present;
      for (const OptionSpec& option : command.options) {
        if (std::find(group.members.begin(), group.members.end(), option.id) != group.members.end() &&
            given_here(option.id)) {
          present.push_back(&option);
        }
      }
      if (present.size() > 1) {
        return error(fmt::format("the argument '{}' cannot be used with '{}'", option_display(*present[0]),
                                 option_display(*present[1])));
      }
    }
    // Missing requirements are gathered, without duplicates, together with required positionals
    // and required groups with no member given, into one error.
    std::vector<std::string> missing;
    for (const OptionSpec& option : command.options) {
      if (!given_here(option.id)) continue;
      for (const std::string& required : option.requires_ids) {
        if (given_here(required)) continue;
        for (const OptionSpec& other : command.options) {
          if (other.id == required) {
            std::string shown = option_display(other);
            if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
          }
        }
      }
    }
    for (const PositionalSpec& positional : command.positionals) {
      if (positional.required && !level.values.contains(positional.id)) {
        missing.push_back("<" + positional.value_name + ">");
      }
    }
    for (const GroupSpec& group : command.groups) {
      if (!group.required) continue;
      bool any = std::any_of(group.members.begin(), group.members.end(), given_here);
      if (!any) missing.push_back(group_display(command, group));
    }
    if (!missing.empty()) {
      std::string list;
      for (const std::string& item : missing) list += "\n  " + item;
      return error("the following required arguments were not provided:" + list);
    }
    return std::nullopt;
  }

  // Runs after every level has parsed, so a global option typed at any level wins over its
  // environment variable and its default.
  std::optional<Exit> apply_global_env(Matches& top) {
    for (const OptionSpec& option : root_.options) {
      if (!option.global) continue;
      if (auto exit = apply_env(top, option)) return exit;
      if (option.default_value && !option.is_switch() && !top.values.contains(option.id)) {
        top.values[option.id] = *option.default_value;
      }
    }
    return std::nullopt;
  }

  const CommandSpec& root_;
  const std::vector<std::string>& args_;
  const std::string& bin_;
  const EnvLookup& env_;
  std::vector<const CommandSpec*> path_;
  // The root level's Matches, set on the first parse_level call.
  Matches* top_ = nullptr;
  std::set<std::string> given_;  // ids given on the command line
};

}  // namespace

// A fresh Parser per call, so no state carries over between parses.
std::variant<Matches, Exit> parse(const CommandSpec& root, const std::vector<std::string>& args,
                                  const std::string& bin_name, const EnvLookup& env) {
  return Parser(root, args, bin_name, env).run();
}

std::string render_help(const CommandSpec& root, const std::vector<const CommandSpec*>& path,
                        const std::string& bin_name, bool long_form) {
  // The env lookup here always answers nullopt, so env notes show the variable with an empty
  // value.
  return render_help_impl(root, path, bin_name, long_form,
                          [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
}

}  // namespace mirelon_pay::args
