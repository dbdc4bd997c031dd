// What the hooks share: Claude Code starts `korvane hook bash|read|session-start` with one JSON
// object on standard input; each prints at most one JSON object (compact, keys sorted, one line)
// and nothing at all to let the tool call go ahead unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/json.h"
#include "types/result.h"

namespace korvane::hooks {

// What a hook reads is bounded in size and time, so that a broken or hostile input (a stream
// that never ends or never closes, a device named as a transcript) cannot hold the agent's tool
// call: past a bound the hook fails open, printing nothing.
inline constexpr size_t kMaxHookInputBytes = size_t(1) << 20;
inline constexpr uint64_t kMaxTranscriptBytes = uint64_t(64) << 20;
inline constexpr std::chrono::seconds kHookReadTime{10};

// Standard input read whole and parsed; text that is not JSON is null. A read error fails, and
// so does input longer than kMaxHookInputBytes or not ended within kHookReadTime.
Result<Json> read_hook_input();
// The same for any descriptor, with the bounds given.
Result<Json> read_hook_input_from(int fd, size_t max_bytes, std::chrono::milliseconds time);
Json parse_hook_input(std::string_view text);

// A string member of an object (nested through `tool_input` when `inner`); absent when the value
// is not an object or the member has another type.
std::optional<std::string> string_field(const Json& input, std::string_view key);
std::optional<std::string> tool_input_string(const Json& input, std::string_view key);
// A non-negative JSON integer member of `tool_input`; absent for any other value.
std::optional<uint64_t> tool_input_count(const Json& input, std::string_view key);
// A JSON boolean member of `tool_input`; absent for any other value.
std::optional<bool> tool_input_flag(const Json& input, std::string_view key);

// The three output objects, each followed by "\n". The rewrite carries the tool's whole input
// (`tool_input` of the hook input) with its command replaced: Claude Code takes `updatedInput` as
// the tool's input, so a field left out (a timeout, a background flag, a description) would be
// lost.
std::string deny_output(std::string_view reason);
std::string rewrite_output(const Json& input, std::string_view command);
std::string context_output(std::string_view context);

// Writes the text to standard output and flushes it.
Status print_out(std::string_view text);

// The running executable's path (/proc/self/exe).
Result<std::string> current_executable();

}  // namespace korvane::hooks
