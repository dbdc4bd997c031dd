// Environment lookups for the embedders and rerankers configured by variables. Tests pass their
// own lookup; everything else reads the process environment at the moment of the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace korvane::embed {

// The raw value of a variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

std::optional<std::string> process_env(std::string_view name);

// The value when the variable is set and valid UTF-8; a value that is not UTF-8 counts as unset.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

// An error naming the variable when its value holds a control character (CR, LF, TAB, any byte
// below 0x20 or 0x7F): a key goes into a request header, where such a byte would end the line.
Result<std::string> header_safe(std::string value, std::string_view name);

}  // namespace korvane::embed
