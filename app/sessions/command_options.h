// Passwords given to commands as options' values, for `redact`: --password VALUE and
// --password=VALUE (--db-password, --passwd and the like, of any program), the MySQL and MariaDB
// clients' -pVALUE, curl's -u USER:PASS (the user stays), docker or podman login's -p PASS (after
// the program's global options, if any), and sshpass -p PASS. Each command's clause is read as
// the shell splits it into words (clause_reader.h): its separators count only outside quotes, a
// word quoted whole is read as the option it holds ('-pS3cr#t' as bash -x and a run log's header
// write it), and a value goes whole: the rest of its word, whatever quoted (also with quotes
// JSON escaped) and bare pieces are glued in it ('It'"'"'s' as Python's shlex.quote writes it). A
// flag whose name says it takes no value (--no-password, --skip-password, --ask-vault-password)
// takes none.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvane::sessions {

enum class CommandRule { kPasswordOption, kMysql, kCurl, kRegistryLogin, kSshpass };
inline constexpr CommandRule kCommandRules[] = {CommandRule::kPasswordOption, CommandRule::kMysql,
                                                CommandRule::kCurl, CommandRule::kRegistryLogin,
                                                CommandRule::kSshpass};

// A regular expression that matches every text in which `rule` finds a value (and a few more):
// what a scan for many patterns at once looks for.
const char* command_rule_presence(CommandRule rule);

// An option's value: [begin, end) becomes "<redacted>". `command` is where the command that
// gives it begins (for --password, the option's word), which decides what the value is.
struct OptionValue {
  size_t command;
  size_t begin;
  size_t end;
};

// The values that `rule` finds in `text`, in no particular order; they may overlap.
std::vector<OptionValue> option_values(std::string_view text, CommandRule rule);

// A command whose clause may go on past the end of the text read so far (a quoted body that
// may still close on a later line, a line continuation), so that its options may still come;
// and where the reading of its clause may go on once more text has come.
struct OpenClause {
  size_t command = std::string_view::npos;  // where the command begins; npos: none is open
  CommandRule rule = CommandRule::kPasswordOption;
  size_t origin = 0;  // where the reading of its clause began
  size_t resume = 0;  // where it goes on
  size_t words = 0;   // the words read before `resume`
  bool open() const { return command != std::string_view::npos; }
};

// The first command at or after `from` whose clause may go on past the end of `text`.
OpenClause open_command(std::string_view text, size_t from);

// Whether the clause of `clause`, found open in a text of which `text` is a longer version, still
// goes on past the end of `text`; if so, moves its resume place on. The reading goes on from
// where it stopped, so that a clause read line by line as it arrives is read once.
bool still_open(std::string_view text, OpenClause& clause);

}  // namespace korvane::sessions
