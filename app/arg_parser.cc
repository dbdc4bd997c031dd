/*
 * Turns a ProgramSpec and the process arguments into either a ParsedLine or a ParseExit that
 * carries text and a status. parse_args first reads the global options written before the command.
 * It answers -h, -V and the built-in help command itself, then looks up the command and hands the
 * remaining arguments to a CommandParser. CommandParser walks those arguments once and fills the
 * same ParsedLine that parse_args started, so global options given before and after the command
 * end up in one ParsedArgs. CommandParser::finish then checks groups and required arguments and
 * fills in defaults. command_usage and the render_* functions build the usage and help texts from
 * the same spec.
 */
#include "app/arg_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>

#include "core/utf8.h"

namespace korvane::app {

// Scans linearly in declaration order, and the first command with exactly that name wins. nullptr
// means no match, which parse_args reports as an unrecognized subcommand.
const CommandSpec* ProgramSpec::find(std::string_view command) const {
  for (const CommandSpec& c : commands)
    if (c.name == command) return &c;
  return nullptr;
}

// The map's std::less<> comparator lets a string_view be looked up without building a std::string.
// An absent id and an empty value list both give nullptr.
const std::string* ParsedArgs::get(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

const std::vector<std::string>& ParsedArgs::all(std::string_view id) const {
  // A function-local static gives callers a reference that stays valid for an absent id, so they
  // can iterate the result without a presence check.
  static const std::vector<std::string> kEmpty;
  auto it = values_.find(id);
  return it == values_.end() ? kEmpty : it->second;
}

namespace {

constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// A lone "-" is not option-like, so it is treated as a value or command name; "-x" and "--x" are
// option-like.
bool is_option_like(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Whether the argument after an option that takes a value is read as an option rather than as
// that value: "--", the help (and before the command the version) switches, and a long option
// of `specs`, with or without "=VALUE". Anything else is the value, also when it begins with '-':
// a Claude project folder name such as "-home-ann-code", a negative number (which the value
// check then refuses by name).
bool names_option(std::string_view a, std::initializer_list<const std::vector<ArgSpec>*> specs,
                  bool top_level = false) {
  // No spec has an entry for -h, --help or "--", so they are named here explicitly before the
  // long-option lookup.
  if (a == "--" || a == "-h" || a == "--help") return true;
  if (top_level && (a == "-V" || a == "--version")) return true;
  if (a.size() <= 2 || a.substr(0, 2) != "--") return false;
  std::string_view body = a.substr(2);
  // Cuts at the first '=': "--limit=5" looks up "limit". With no '=', find gives npos and the
  // whole body is the name.
  std::string_view name = body.substr(0, body.find('='));
  for (const std::vector<ArgSpec>* list : specs) {
    for (const ArgSpec& s : *list)
      if (!s.positional() && s.long_name == name) return true;
  }
  return false;
}

// How an argument is written in messages and help: "--limit <LIMIT>", "--json", "<QUERY>".
std::string display(const ArgSpec& a) {
  std::string out;
  if (a.positional()) {
    out = "<" + std::string(a.value_name) + ">";
    // The "..." marks a positional that takes one or more values, as in "<COMMAND>...".
    if (a.multiple) out += "...";
    return out;
  }
  out = "--" + std::string(a.long_name);
  // Flags take no value, so they show no placeholder.
  if (a.type != ValueType::kFlag) out += " <" + std::string(a.value_name) + ">";
  return out;
}

std::string quoted(std::string_view s) { return "'" + utf8::lossy(s) + "'"; }

std::string top_usage(const ProgramSpec& p) { return std::string(p.name) + " [OPTIONS] <COMMAND>"; }

// Builds the usage line in three parts: required options outside any group, then one "<a|b>"
// alternative per required group, then the positionals. For reindex this gives "NAME reindex
// [OPTIONS] <--repo <REPO>|--all>", and for run "NAME run [OPTIONS] <COMMAND>...", where NAME is
// p.name.
std::string command_usage(const ProgramSpec& p, const CommandSpec& c) {
  std::string out = std::string(p.name) + " " + std::string(c.name) + " [OPTIONS]";
  // Group members are left out of the plain required list so that they appear only inside their
  // group's alternative.
  auto in_group = [&c](std::string_view id) {
    for (const GroupSpec& g : c.groups)
      if (std::find(g.members.begin(), g.members.end(), id) != g.members.end()) return true;
    return false;
  };
  for (const ArgSpec& a : c.args)
    if (!a.positional() && a.required && !in_group(a.id)) out += " " + display(a);
  for (const GroupSpec& g : c.groups) {
    if (!g.required) continue;
    std::string alt;
    for (std::string_view m : g.members) {
      for (const ArgSpec& a : c.args)
        if (a.id == m) alt += (alt.empty() ? "" : "|") + display(a);
    }
    out += " <" + alt + ">";
  }
  for (const ArgSpec& a : c.args) {
    if (!a.positional()) continue;
    if (a.required) {
      out += " " + display(a);
    } else {
      // Optional positionals show their bare value name in square brackets, "[VALUE]", unlike the
      // angle-bracket form used for required ones.
      out += " [" + std::string(a.value_name) + "]";
      if (a.multiple) out += "...";
    }
  }
  return out;
}

// Every usage error shares this layout and status 2, whatever the message: the error line, the
// usage line, then the pointer to --help.
ParseExit usage_error(std::string message, const std::string& usage) {
  ParseExit e;
  e.status = 2;
  e.text =
      "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
  return e;
}

// Checks one value against its type; the reason it is refused, or nothing.
std::optional<std::string> check_value(const ArgSpec& a, std::string_view v) {
  // Accumulates decimal digits into a uint64_t and refuses any digit that would overflow. It then
  // compares the result with the spec's bounds, with the upper bound clamped to the type's
  // maximum. For a kU16 port "70000" the loop succeeds and max is 65535, so the result is "70000
  // is not in 0..65535".
  auto check_uint = [&v, &a](uint64_t type_max) -> std::optional<std::string> {
    const uint64_t max = std::min(type_max, a.max_value);
    if (v.empty()) return "cannot parse integer from empty string";
    uint64_t n = 0;
    for (char ch : v) {
      if (ch < '0' || ch > '9') return "invalid digit found in string";
      uint64_t d = uint64_t(ch - '0');
      // Tests n*10+d <= 2^64-1 in a rearranged form so the test itself cannot overflow. With n =
      // 1844674407370955161 and d = 6, (max-6)/10 is 1844674407370955160, so n is too large. With
      // d = 5 the limit is 1844674407370955161, so the value 18446744073709551615 is still
      // accepted.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return "number too large to fit in target type";
      }
      n = n * 10 + d;
    }
    // When only a lower bound was set (max is still the type's maximum), the message names just
    // that bound. For example, "--limit 0" with in_range(..., 1) on a kU64 gives "0 is less than
    // 1". With both bounds set, the message uses the range form, e.g. "0 is not in 1..100000".
    if (n < a.min_value && max == type_max) {
      return std::to_string(n) + " is less than " + std::to_string(a.min_value);
    }
    if (n < a.min_value || n > max) {
      return std::to_string(n) + " is not in " + std::to_string(a.min_value) + ".." +
             std::to_string(max);
    }
    return std::nullopt;
  };
  switch (a.type) {
    case ValueType::kFlag:
      return std::nullopt;
    case ValueType::kText:
      if (!utf8::is_valid(v)) return "invalid UTF-8 was detected";
      return std::nullopt;
    case ValueType::kPath:
      if (v.empty()) return "an empty path is not allowed";
      return std::nullopt;
    case ValueType::kU64:
      return check_uint(std::numeric_limits<uint64_t>::max());
    case ValueType::kU32:
      return check_uint(std::numeric_limits<uint32_t>::max());
    case ValueType::kU16:
      return check_uint(std::numeric_limits<uint16_t>::max());
    case ValueType::kIpAddr: {
      std::string s(v);
      unsigned char buf[16];
      if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        return std::nullopt;
      }
      return "invalid IP address syntax";
    }
  }
  // Reached only for a ValueType value outside the enumerators listed in the switch.
  return std::nullopt;
}

// The columns of a help section: the left text and its help.
struct HelpRow {
  std::string left;
  std::string help;
};

// Appends "[default: VALUE]" to the help text, with a separating space only when there is help
// text, e.g. "Maximum number of hits [default: 50]".
std::string help_with_default(const ArgSpec& a) {
  std::string h(a.help);
  if (a.has_default) {
    if (!h.empty()) h += " ";
    h += "[default: " + std::string(a.default_value) + "]";
  }
  return h;
}

// Pads each left column so the help text starts at column width + 2; a row without help gets no
// padding. Every caller passes a width no smaller than any row's left text, so the subtraction
// does not wrap.
void render_rows(std::string& out, const std::vector<HelpRow>& rows, size_t width) {
  for (const HelpRow& r : rows) {
    out += r.left;
    if (!r.help.empty()) {
      out.append(width - r.left.size() + 2, ' ');
      out += r.help;
    }
    out += '\n';
  }
}

class CommandParser {
 public:
  CommandParser(const ProgramSpec& p, const CommandSpec& c, ParsedLine& line)
      : p_(p), c_(c), line_(line), usage_(command_usage(p, c)) {
    for (const ArgSpec& a : c.args)
      if (a.positional()) positionals_.push_back(&a);
  }

  std::optional<ParseExit> run(std::span<const std::string> args) {
    // After a bare "--", every argument is positional, including "-h" and anything starting with
    // '-'. The flag is never reset.
    bool after_separator = false;
    size_t i = 0;
    while (i < args.size()) {
      const std::string& a = args[i++];
      // Once a trailing positional has started, it takes everything unchecked, options and "--"
      // included. For example, "run ls --cwd x" gives command ["ls", "--cwd", "x"].
      if (trailing_) {
        line_.args.add(trailing_->id, a);
        continue;
      }
      if (!after_separator) {
        if (a == "--") {
          after_separator = true;
          continue;
        }
        if (a == "-h" || a == "--help") return ParseExit{0, render_command_help(p_, c_)};
        if (is_option_like(a)) {
          if (a.size() > 2 && a[1] == '-') {
            std::string_view body = std::string_view(a).substr(2);
            size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            const ArgSpec* spec = find_option(name, c_.args);
            bool global = false;
            // Command options shadow global ones with the same long name. The global table is
            // searched only on a miss, and `global` selects which ParsedArgs receives the value.
            if (!spec) {
              spec = find_option(name, p_.global_args);
              global = spec != nullptr;
            }
            if (spec) {
              std::optional<std::string_view> inline_value;
              if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);
              if (auto e = take_option(*spec, global, inline_value, args, i)) return e;
              continue;
            }
          }
          // An unknown option: the first value of a trailing command, else an error.
          if (const ArgSpec* t = next_positional(); t && t->trailing) {
            trailing_ = t;
            line_.args.add(t->id, a);
            continue;
          }
          std::string msg = "unexpected argument " + quoted(a) + " found";
          // The tip is offered only when the command has positionals that could take the value.
          // For example, "search -foo" suggests '-- -foo'.
          if (!positionals_.empty()) {
            msg +=
                "\n\n  tip: to pass " + quoted(a) + " as a value, use '-- " + utf8::lossy(a) + "'";
          }
          return usage_error(msg, usage_);
        }
      }
      // A non-option argument, or anything after "--", fills the current positional slot.
      const ArgSpec* slot = next_positional();
      if (!slot) return usage_error("unexpected argument " + quoted(a) + " found", usage_);
      if (auto why = check_value(*slot, a)) {
        return usage_error("invalid value " + quoted(a) + " for '" + display(*slot) + "': " + *why,
                           usage_);
      }
      line_.args.add(slot->id, a);
      // A trailing slot keeps receiving values through trailing_. A multiple slot keeps next_pos_
      // on itself so later values join it. Any other slot moves on to the next one.
      if (slot->trailing) {
        trailing_ = slot;
      } else if (!slot->multiple) {
        ++next_pos_;
      }
    }
    return finish();
  }

 private:
  // Skips positionals, whose empty long_name would otherwise match the empty name from "--=x".
  static const ArgSpec* find_option(std::string_view name, const std::vector<ArgSpec>& specs) {
    for (const ArgSpec& s : specs)
      if (!s.positional() && s.long_name == name) return &s;
    return nullptr;
  }

  const ArgSpec* next_positional() const {
    return next_pos_ < positionals_.size() ? positionals_[next_pos_] : nullptr;
  }

  std::optional<ParseExit> take_option(const ArgSpec& spec, bool global,
                                       std::optional<std::string_view> inline_value,
                                       std::span<const std::string> args, size_t& i) {
    // Global options go to line_.globals even when written after the command. This lets the repeat
    // check also catch a global given both before and after the command.
    ParsedArgs& dest = global ? line_.globals : line_.args;
    if (dest.has(spec.id) && !spec.multiple) {
      return usage_error("the argument '" + display(spec) + "' cannot be used multiple times",
                         usage_);
    }
    if (spec.type == ValueType::kFlag) {
      if (inline_value) {
        return usage_error("unexpected value " + quoted(*inline_value) + " for '" + display(spec) +
                               "' found; no more were expected",
                           usage_);
      }
      // A flag is stored as one empty value, because presence is what ParsedArgs::flag tests.
      dest.add(spec.id, "");
      return std::nullopt;
    }
    std::string value;
    if (inline_value) {
      value = std::string(*inline_value);
    } else if (i < args.size() && !names_option(args[i], {&c_.args, &p_.global_args})) {
      value = args[i++];
    } else {
      return usage_error("a value is required for '" + display(spec) + "' but none was supplied",
                         usage_);
    }
    if (auto why = check_value(spec, value)) {
      return usage_error("invalid value " + quoted(value) + " for '" + display(spec) + "': " + *why,
                         usage_);
    }
    dest.add(spec.id, std::move(value));
    return std::nullopt;
  }

  std::optional<ParseExit> finish() {
    // Groups: at most one member; a required group exactly one.
    std::vector<std::string> missing;
    for (const GroupSpec& g : c_.groups) {
      std::vector<const ArgSpec*> given;
      std::string alt;
      for (std::string_view m : g.members) {
        for (const ArgSpec& a : c_.args) {
          if (a.id != m) continue;
          if (line_.args.has(a.id)) given.push_back(&a);
          alt += (alt.empty() ? "" : "|") + display(a);
        }
      }
      // Only the first two given members, in group order, are named in the error; a third is not
      // reported.
      if (given.size() > 1) {
        return usage_error("the argument '" + display(*given[0]) + "' cannot be used with '" +
                               display(*given[1]) + "'",
                           usage_);
      }
      // A missing required group is listed as its alternative, e.g. "<--repo <REPO>|--all>", ahead
      // of any missing plain arguments.
      if (g.required && given.empty()) missing.push_back("<" + alt + ">");
    }
    for (const ArgSpec& a : c_.args)
      if (a.required && !line_.args.has(a.id)) missing.push_back(display(a));
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const std::string& m : missing) msg += "\n  " + m;
      return usage_error(msg, usage_);
    }
    // Defaults are filled only after the group and required checks, so those checks see only what
    // was written. Default values themselves do not go through check_value.
    for (const ArgSpec& a : c_.args)
      if (a.has_default && !line_.args.has(a.id))
        line_.args.add(a.id, std::string(a.default_value));
    return std::nullopt;
  }

  const ProgramSpec& p_;
  const CommandSpec& c_;
  ParsedLine& line_;
  std::string usage_;
  std::vector<const ArgSpec*> positionals_;
  size_t next_pos_ = 0;
  const ArgSpec* trailing_ = nullptr;
};

}  // namespace

// An empty argument list prints the top help with status 2. The loop takes only option-like
// arguments before the command: -h and -V answer at once, a long global option takes its value
// inline or from the next argument, and any other option-like argument is an error. The first
// non-option argument is the command name.
std::variant<ParsedLine, ParseExit> parse_args(const ProgramSpec& program,
                                               std::span<const std::string> args) {
  if (args.empty()) return ParseExit{2, render_help(program)};
  const std::string usage = top_usage(program);
  ParsedLine line;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_option_like(a)) break;
    ++i;
    if (a == "-h" || a == "--help") return ParseExit{0, render_help(program)};
    if (a == "-V" || a == "--version") {
      return ParseExit{0, std::string(program.name) + " " + std::string(program.version) + "\n"};
    }
    const ArgSpec* spec = nullptr;
    // For a short option such as "-x", body is never used, because spec stays null and the
    // argument is refused.
    std::string_view body = std::string_view(a).substr(std::min<size_t>(2, a.size()));
    size_t eq = body.find('=');
    if (a.size() > 2 && a[1] == '-') {
      for (const ArgSpec& g : program.global_args)
        if (g.long_name == body.substr(0, eq)) spec = &g;
    }
    if (!spec) return usage_error("unexpected argument " + quoted(a) + " found", usage);
    if (line.globals.has(spec->id)) {
      return usage_error("the argument '" + display(*spec) + "' cannot be used multiple times",
                         usage);
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i < args.size() && !names_option(args[i], {&program.global_args}, true)) {
      value = args[i++];
    } else {
      return usage_error("a value is required for '" + display(*spec) + "' but none was supplied",
                         usage);
    }
    if (auto why = check_value(*spec, value)) {
      return usage_error(
          "invalid value " + quoted(value) + " for '" + display(*spec) + "': " + *why, usage);
    }
    line.globals.add(spec->id, std::move(value));
  }
  // Only global options were given, so the error lists every command name plus the built-in help.
  if (i == args.size()) {
    std::string msg = "'" + std::string(program.name) +
                      "' requires a subcommand but one was not provided\n  [subcommands: ";
    for (const CommandSpec& c : program.commands) msg += std::string(c.name) + ", ";
    msg += "help]";
    return usage_error(msg, usage);
  }
  const std::string& name = args[i++];
  // Handles the built-in help command. "help" alone prints the top help, "help help" prints its
  // own help, and "help search" prints that command's help. An extra argument is a usage error,
  // and so is "help help x", because there is no command named "help" in the table.
  if (name == "help") {
    if (i == args.size()) return ParseExit{0, render_help(program)};
    if (args[i] == "help" && i + 1 == args.size()) return ParseExit{0, render_help_help(program)};
    const CommandSpec* c = program.find(args[i]);
    if (!c) return usage_error("unrecognized subcommand " + quoted(args[i]), usage);
    if (i + 1 < args.size()) {
      return usage_error("unexpected argument " + quoted(args[i + 1]) + " found", usage);
    }
    return ParseExit{0, render_command_help(program, *c)};
  }
  const CommandSpec* command = program.find(name);
  if (!command) return usage_error("unrecognized subcommand " + quoted(name), usage);
  line.command = std::string(command->name);
  CommandParser parser(program, *command, line);
  // On success, line holds the command name, the globals and the command's arguments with defaults
  // filled in.
  if (auto exit = parser.run(args.subspan(i))) return *exit;
  return line;
}

// Command names are padded to the longest name, never less than four for the "help" row. Options
// use their own width, so the two sections are aligned separately.
std::string render_help(const ProgramSpec& program) {
  std::string out =
      std::string(program.about) + "\n\nUsage: " + top_usage(program) + "\n\nCommands:\n";
  size_t width = 4;  // "help"
  for (const CommandSpec& c : program.commands) width = std::max(width, c.name.size());
  std::vector<HelpRow> rows;
  for (const CommandSpec& c : program.commands) {
    rows.push_back({"  " + std::string(c.name), std::string(c.about)});
  }
  rows.push_back({"  help", std::string(kHelpCommandAbout)});
  render_rows(out, rows, width + 2);
  out += "\nOptions:\n";
  rows.clear();
  for (const ArgSpec& g : program.global_args) {
    rows.push_back({"      " + display(g), help_with_default(g)});
  }
  rows.push_back({"  -h, --help", std::string(kHelpHelp)});
  rows.push_back({"  -V, --version", std::string(kVersionHelp)});
  size_t w = 0;
  for (const HelpRow& r : rows) w = std::max(w, r.left.size());
  render_rows(out, rows, w);
  return out;
}

std::string render_help_help(const ProgramSpec& program) {
  return std::string(kHelpCommandAbout) + "\n\nUsage: " + std::string(program.name) +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// Positional and option rows share one width so the help columns of Arguments and Options line up.
// The Arguments section is omitted when the command has no positionals.
std::string render_command_help(const ProgramSpec& program, const CommandSpec& command) {
  std::string out =
      std::string(command.about) + "\n\nUsage: " + command_usage(program, command) + "\n";
  std::vector<HelpRow> positional_rows, option_rows;
  for (const ArgSpec& a : command.args) {
    if (a.positional()) {
      positional_rows.push_back({"  " + display(a), help_with_default(a)});
    } else {
      option_rows.push_back({"      " + display(a), help_with_default(a)});
    }
  }
  for (const ArgSpec& g : program.global_args) {
    option_rows.push_back({"      " + display(g), help_with_default(g)});
  }
  option_rows.push_back({"  -h, --help", std::string(kHelpHelp)});
  size_t width = 0;
  for (const HelpRow& r : positional_rows) width = std::max(width, r.left.size());
  for (const HelpRow& r : option_rows) width = std::max(width, r.left.size());
  if (!positional_rows.empty()) {
    out += "\nArguments:\n";
    render_rows(out, positional_rows, width);
  }
  out += "\nOptions:\n";
  render_rows(out, option_rows, width);
  return out;
}

}  // namespace korvane::app
