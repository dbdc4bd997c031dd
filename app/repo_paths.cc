#include "app/repo_paths.h"

#include <limits>

#include "ingest/repo_state.h"
#include "symbols/unicode_space.h"

namespace korvane::app {
namespace {

// An unsigned 32-bit decimal number, with the messages of a standard integer parser.
Result<uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return Error::invalid_input("cannot parse integer from empty string");
  std::string_view digits = s;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  uint64_t v = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::invalid_input("invalid digit found in string");
    if (!too_large) {
      v = v * 10 + uint64_t(c - '0');
      if (v > std::numeric_limits<uint32_t>::max()) too_large = true;
    }
  }
  if (too_large) return Error::invalid_input("number too large to fit in target type");
  return uint32_t(v);
}

}  // namespace

Result<RepoPathArg> parse_repo_path(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return Error::invalid_input("expected REPO:PATH, got '" + std::string(text) + "'");
  }
  return RepoPathArg{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Result<std::pair<uint32_t, uint32_t>> parse_line_range(std::string_view text) {
  size_t colon = text.find(':');
  std::string_view start_text = text.substr(0, colon);
  Result<uint32_t> start = parse_u32(symbols::trim_unicode_space(start_text));
  if (!start.ok()) {
    return std::move(start).error().context("START must be a positive integer");
  }
  uint32_t end = 0;
  if (colon != std::string_view::npos) {
    Result<uint32_t> e = parse_u32(symbols::trim_unicode_space(text.substr(colon + 1)));
    if (!e.ok()) return std::move(e).error().context("END must be a positive integer");
    end = *e;
  } else {
    end = *start > std::numeric_limits<uint32_t>::max() - 59 ? std::numeric_limits<uint32_t>::max()
                                                             : *start + 59;
  }
  uint32_t s = *start == 0 ? 1 : *start;
  if (end < s) end = s;
  return std::make_pair(s, end);
}

Result<std::string> resolve_repo_path(const std::string& data_dir, std::string_view name) {
  auto not_registered = [&](Error cause) {
    return std::move(cause).context("repo '" + std::string(name) + "' is not registered in " +
                                    data_dir);
  };
  // A name from outside becomes a file name below <data_dir>/repos: refuse anything that could
  // step out of that folder before the file system is touched.
  if (Status valid = ingest::validate_repo_name(name); !valid.ok()) {
    return not_registered(std::move(valid).error());
  }
  Result<ingest::RepoState> state = ingest::load_state(data_dir, name);
  if (!state.ok()) {
    // A damaged state file is reported as such, naming the file, not as a missing registration.
    if (state.error().kind() != ErrorKind::kNotFound) return std::move(state).error();
    return not_registered(std::move(state).error());
  }
  return std::move(state->path);
}

}  // namespace korvane::app
