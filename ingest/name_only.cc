/*
 * Builds a plain-text entry that describes a file by its path and size alone. name_only_entry
 * splits the relative path into folder and name, and adds the words of the name from name_words,
 * which cuts the stem into lowercase words.
 */
#include "ingest/name_only.h"

#include <vector>

#include "ingest/unicode_text.h"

namespace korvane::ingest {

std::string name_words(std::string_view name) {
  // The stem: before the last '.', the whole name without one, empty for ".bashrc".
  std::string_view stem = name;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) stem = name.substr(0, dot);

  std::string words;
  std::string current;
  auto end_word = [&] {
    if (current.empty()) return;
    if (!words.empty()) words.push_back(' ');
    words += unicode::to_lower(current);
    current.clear();
  };
  bool prev_lower = false;
  for (size_t i = 0; i < stem.size();) {
    size_t start = i;
    char32_t c = unicode::next_code_point(stem, i);
    if (!unicode::is_alphanumeric(c)) {
      end_word();
    } else {
      // A lowercase letter followed by an uppercase one starts a new word, so "MyFile_v2.txt"
      // gives "my file v2", while a run of capitals such as "ABC" stays one word.
      if (prev_lower && unicode::is_uppercase(c)) end_word();
      // The code point's original bytes are copied, and end_word lowercases each whole word once.
      current.append(stem.substr(start, i - start));
    }
    prev_lower = unicode::is_lowercase(c);
  }
  end_word();
  return words;
}

std::string name_only_entry(std::string_view rel, uint64_t size, std::string_view note) {
  size_t slash = rel.rfind('/');
  // A path without '/' gets an empty folder line and is itself the name.
  std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::string out;
  out.reserve(rel.size() * 2 + note.size() + 96);
  out.append(kNameOnlyMarker).append(": ").append(note).append("\n");
  out.append("file: ").append(rel).append("\n");
  out.append("folder: ").append(folder).append("\n");
  out.append("name: ").append(name).append("\n");
  out.append("words: ").append(name_words(name)).append("\n");
  out.append("size: ").append(std::to_string(size)).append(" bytes\n");
  return out;
}

}  // namespace korvane::ingest
