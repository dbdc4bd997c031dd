// Document languages and the classification of file names into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane {

// Stored as a u16 code in shards and as its variant index in the extraction cache.
enum class Lang : uint16_t {
  kUnknown = 0,
  kRust = 1,
  kPython = 2,
  kGo = 3,
  kTsJs = 4,
  kJava = 5,
  kCpp = 6,
  kText = 7,
};

// "Unknown", "Rust", ..., "Text": the JSON form.
std::string_view lang_name(Lang lang);
// The Lang of a stored code; nothing for a code outside 0..7.
std::optional<Lang> lang_from_code(uint16_t code);

// The language a file is indexed as; Unknown for secrets, lock, minified and unlisted files.
Lang lang_from_path(std::string_view path);
// The language a user-given name or extension stands for ("golang", "C++", "ts").
Lang lang_from_name(std::string_view name);
// Whether the file must never be read into the index.
bool is_secret_path(std::string_view path);
// Whether a plain-folder index keeps the file as a name-only entry; never true for a secret.
bool is_name_only(std::string_view path);

}  // namespace korvane
