// A table-driven command-line parser: a program is declared as data (its commands, their
// positional arguments and options, value types, defaults, groups and help texts), and one pass
// over the arguments yields either the chosen command with its raw values or the text to print
// and the status to exit with (help, version, usage error).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::app {

enum class ValueType {
  kFlag,  // no value; true when given
  kText,  // valid UTF-8, may be empty
  kPath,  // any bytes, not empty
  kU64,   // decimal
  kU32,
  kU16,
  kIpAddr,  // IPv4 dotted or IPv6 text, no port
};

struct ArgSpec {
  std::string_view id;          // the field name ("repo_path")
  std::string_view long_name;   // "--" + this; empty for a positional argument
  std::string_view value_name;  // "REPO_PATH"; unused for flags
  ValueType type = ValueType::kText;
  bool required = false;
  bool multiple = false;  // a repeatable option, or a positional taking one or more values
  bool trailing = false;  // a positional that takes every later argument as a value
  bool has_default = false;
  std::string_view default_value;
  std::string_view help;
  // Numeric values outside [min_value, max_value] are usage errors, as values beyond the type's
  // range are: a count no one can mean (a chunk cap of 0, a limit of 0) is refused before any
  // work rather than run.
  uint64_t min_value = 0;
  uint64_t max_value = std::numeric_limits<uint64_t>::max();

  bool positional() const { return long_name.empty(); }
};

// Arguments of which at most one may be given; `required`: exactly one.
struct GroupSpec {
  std::string_view id;
  std::vector<std::string_view> members;
  bool required = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<ArgSpec> args;
  std::vector<GroupSpec> groups;
};

struct ProgramSpec {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<ArgSpec> global_args;  // options accepted before the command and among its arguments
  std::vector<CommandSpec> commands;

  const CommandSpec* find(std::string_view command) const;
};

// The values of one parse by argument id: every value as given, in order; defaults filled in
// for arguments that were not given; flags hold one empty value when given.
class ParsedArgs {
 public:
  bool has(std::string_view id) const { return values_.find(id) != values_.end(); }
  bool flag(std::string_view id) const { return has(id); }
  // The first value, or nullptr when the argument has none.
  const std::string* get(std::string_view id) const;
  // Every value, in order; empty when none.
  const std::vector<std::string>& all(std::string_view id) const;

  void add(std::string_view id, std::string value) {
    values_[std::string(id)].push_back(std::move(value));
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct ParsedLine {
  std::string command;
  ParsedArgs globals;  // the global options, wherever they were written
  ParsedArgs args;     // the command's own arguments
};

// The parse ended without a command to run. Status 0: `text` belongs on standard output (help,
// version); status 2: on standard error (a usage error, or no arguments at all).
struct ParseExit {
  int status = 2;
  std::string text;
};

// `args` are the process arguments after the program path.
std::variant<ParsedLine, ParseExit> parse_args(const ProgramSpec& program,
                                               std::span<const std::string> args);

// The help screens.
std::string render_help(const ProgramSpec& program);
std::string render_command_help(const ProgramSpec& program, const CommandSpec& command);
// The help of the built-in `help` command (`korvane help help`).
std::string render_help_help(const ProgramSpec& program);

}  // namespace korvane::app
