// Turning command-line text into index coordinates: a REPO:PATH target, a START[:END] line range,
// and a registered repository's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "types/result.h"

namespace korvane::app {

struct RepoPathArg {
  std::string repo;
  std::string path;
};

// Splits at the first ':'; the path keeps any further ':'. No ':', an empty name or an empty path
// is the error "expected REPO:PATH, got '{text}'".
Result<RepoPathArg> parse_repo_path(std::string_view text);

// "START" or "START:END", each an unsigned 32-bit decimal number with blanks around it allowed
// and one optional leading '+'. Without END the range is 60 lines (END = START + 59, saturating).
// START 0 is raised to 1 and an END below START is raised to it. Errors: "START must be a
// positive integer" / "END must be a positive integer", with the number parser's message as
// cause.
Result<std::pair<uint32_t, uint32_t>> parse_line_range(std::string_view text);

// The folder recorded for the registered repository `name`. Only a name that could have been
// registered (no '/', no leading '.', not empty) is looked up, so the name never leads outside
// <data_dir>/repos. Any failure is "repo '{name}' is not registered in {data_dir}" with the
// underlying failure as cause.
Result<std::string> resolve_repo_path(const std::string& data_dir, std::string_view name);

}  // namespace korvane::app
