// The Bash command judge: whether a shell command only reads, lists or searches files that the
// index holds, and if so the deny reason naming the index call to make instead. Anything it does
// not recognise with confidence is allowed: a stage that writes or runs an unlisted program lets
// the whole command run, only the first stage of each segment is examined for reading, and the
// first segment that yields a reason decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::hooks {

// The deny reason, or nothing to let the command run. Never fails. `cwd` may be empty.
std::optional<std::string> judge(const std::string& data_dir, std::string_view cwd,
                                 std::string_view command);

// Whether one pipeline stage (its words) writes files or runs commands although its program is
// on the read-only list: sed -i / w / e, tee FILE, sort -o, uniq IN OUT, awk with > | system(,
// find -delete / -exec / -ok / -fprint / -fls.
bool stage_writes(const std::vector<std::string>& words);

}  // namespace korvane::hooks
