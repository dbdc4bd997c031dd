/*
 * Reads configuration variables: the process lookup copies getenv's value, env_text treats a value
 * that is not valid UTF-8 as unset, and header_safe refuses bytes below 0x20 and 0x7F.
 */
#include "embed/env.h"

#include <cstdlib>

#include "core/utf8.h"

namespace korvane::embed {

std::optional<std::string> process_env(std::string_view name) {
  // Copied into a std::string because getenv needs a NUL-terminated name.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

Result<std::string> header_safe(std::string value, std::string_view name) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) {
      return Error::invalid_input(std::string(name) +
                                  " holds a control character (such as a line break); it cannot "
                                  "be sent in a request header");
    }
  }
  return value;
}

}  // namespace korvane::embed
