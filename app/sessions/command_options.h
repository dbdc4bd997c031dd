// Passwords given to commands as options' values, for `redact`: --password VALUE and
// --password=VALUE (--db-password, --passwd and the like, of any program), the MySQL and MariaDB
// clients' -pVALUE, curl's -u USER:PASS (the user stays), docker or podman login's -p PASS, and
// sshpass -p PASS. Each command's clause is read as the shell splits it into words
// (clause_reader.h): its separators count only outside quotes, a word quoted whole is read as
// the option it holds ('-pS3cr#t' as bash -x and a run log's header write it), and a quoted
// value, also one whose quotes JSON escaped, goes whole. A flag whose name says it takes no
// value (--no-password, --skip-password, --ask-vault-password) takes none.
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

// Where the first command at or after `from` begins whose clause may go on past the end of
// `text` (a quoted body that may still close on a later line, a line continuation), so that
// its options may still come; npos when there is none.
size_t open_command(std::string_view text, size_t from);

}  // namespace korvane::sessions
