/*
 * Builds a session card from a transcript's events and renders it as Markdown. note_ask and
 * note_tool_use are called once per user message or tool call and fill the Card's counters and
 * lists: asks and commits are stored once each, and edits are counted per file in order of first
 * appearance. render then reads those lists and trims each section to a fixed number of entries.
 * commit_subject pulls a commit subject out of a shell command, and under relates a path to a
 * working directory by the same rule that render uses when it lists changed files.
 */
#include "app/sessions/card.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "app/sessions/redact.h"
#include "app/sessions/render.h"
#include "core/utf8.h"

namespace korvane::sessions {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits on Unicode white space. A byte that does not decode counts as part of a word, and each
// step advances at least one byte, so malformed input still ends.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = std::max<size_t>(1, utf8::sequence_length(s, i));
    auto cp = utf8::decode_at(s, i);
    if (cp && is_white_space(*cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// A slash command as clean_user_text leaves it: "command: /x" alone or followed by its name.
bool bare_slash_command(std::string_view t) {
  if (!starts_with(t, "command: /")) return false;
  // Skips the 10 bytes of "command: /"; "command: /help" leaves the single word "help", so the ask
  // is dropped.
  auto words = split_ws(t.substr(10));
  return words.size() == 1 || (words.size() == 2 && words[0] == words[1]);
}

// A line fit to lead an ask must not be a table row starting with '|' and must hold no box-drawing
// character (U+2500 to U+257F). It also needs at least three letters, counting ASCII letters and
// alphabetic code points from U+00AA up, so "## ok" with two is rejected.
bool headline_ok(std::string_view line) {
  if (line.empty()) return false;
  std::string_view lead = line;
  while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
  if (trim_ws(line).substr(0, 1) == "|") return false;
  int letters = 0;
  for (size_t i = 0; i < line.size();) {
    auto cp = utf8::decode_at(line, i);
    size_t len = std::max<size_t>(1, utf8::sequence_length(line, i));
    i += len;
    if (!cp) continue;
    if (*cp >= 0x2500 && *cp <= 0x257F) return false;
    // (*cp | 32) folds ASCII upper case onto lower case, so one range test covers both.
    if ((*cp < 0x80 && ((*cp | 32) >= 'a' && (*cp | 32) <= 'z')) ||
        (*cp >= 0xAA && u_isalpha(static_cast<UChar32>(*cp)))) {
      ++letters;
    }
  }
  return letters >= 3;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

void Card::note_ask(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.empty() || starts_with(t, "[Request interrupted") || starts_with(t, "Caveat:") ||
      starts_with(t, "<task-notification>") || starts_with(t, "<local-command") ||
      bare_slash_command(t)) {
    return;
  }
  // Only asks that pass the filters above count as turns.
  ++turns;
  std::string_view headline = t;
  // The headline is the first line that headline_ok accepts; when none does, the whole text is
  // kept from its start.
  for (std::string_view rest = t; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (headline_ok(line)) {
      headline = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Redacted before the cut: a credential across the limit must not survive half.
  std::string ask = cap(redact(t.substr(t.find(headline))).view(), 440);
  // Exact duplicates are stored once, in order of first appearance.
  if (std::find(asks.begin(), asks.end(), ask) == asks.end()) asks.push_back(std::move(ask));
}

std::optional<std::string> commit_subject(std::string_view command) {
  size_t git = command.find("git commit");
  if (git == std::string_view::npos) return std::nullopt;
  size_t m = command.find(" -m", git);
  if (m == std::string_view::npos) return std::nullopt;
  std::string_view rest = command.substr(m + 3);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\r')) {
    rest.remove_prefix(1);
  }
  std::optional<char> quote;
  // A subject given by command substitution or a PowerShell here-string starts on the next line,
  // so the opening line is skipped; such a command with no line break gives nothing.
  if (starts_with(rest, "\"$(") || starts_with(rest, "$(") || starts_with(rest, "@'")) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  } else {
    // Only the first opening quote is remembered, and the subject later ends at its next
    // occurrence: `git commit -m "Fix parser" && git push` leaves `Fix parser" && git push`, cut
    // to "Fix parser".
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) quote = rest.front();
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  }
  std::string_view line;
  bool found = false;
  // Takes the first line that is not blank after trimming.
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view l = trim_ws(rest.substr(0, nl));
    if (!l.empty()) {
      line = l;
      found = true;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!found) return std::nullopt;
  if (quote) line = line.substr(0, line.find(*quote));
  while (!line.empty() && (line.back() == '"' || line.back() == '\'')) line.remove_suffix(1);
  line = trim_ws(line);
  if (line.empty()) return std::nullopt;
  // Redacted before the cut to 140 bytes, as asks are.
  return cap(redact(line).view(), 140);
}

void Card::note_tool_use(std::string_view name, const Json* input) {
  // Every call is counted, whatever the tool or its input.
  ++tools;
  // Yields the string value of key, or null when input is missing, is not an object, lacks the key
  // or holds a non-string there.
  auto str = [&](const char* key) -> const std::string* {
    if (!input || !input->is_object()) return nullptr;
    auto it = input->find(key);
    return it != input->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    const std::string* path = str("file_path");
    if (!path) path = str("notebook_path");
    if (path) {
      // A linear search keeps files in order of first edit, each with its count of edits.
      auto it = std::find_if(files.begin(), files.end(),
                             [&](const auto& f) { return f.first == *path; });
      if (it != files.end()) {
        ++it->second;
      } else {
        files.emplace_back(*path, 1);
      }
    }
  }
  if (name == "Bash" || name == "PowerShell") {
    if (const std::string* cmd = str("command")) {
      if (auto subject = commit_subject(*cmd)) {
        if (std::find(commits.begin(), commits.end(), *subject) == commits.end()) {
          commits.push_back(std::move(*subject));
        }
      }
    }
  }
}

std::optional<std::string> under(std::string_view root, std::string_view path) {
  // Root "C:\Work\" and path "c:/work/src/a.cc" give "src/a.cc", in the path's own case. A path
  // equal to the root gives nothing, and so does a root made only of slashes.
  std::string r = slashes(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return std::nullopt;
  std::string p = slashes(path);
  std::string lr = lower(r) + "/";
  // ASCII lower-casing keeps byte lengths, so the remainder starts right after the root.
  if (lower(p).compare(0, lr.size(), lr) != 0) return std::nullopt;
  return p.substr(lr.size());
}

std::string Card::render(std::string_view stem, std::string_view title, std::string_view cwd,
                         std::string_view project) const {
  std::string out = "# card " + std::string(stem);
  if (!title.empty()) out += " \xE2\x80\x94 " + std::string(title);
  out += "\nproject: " + (cwd.empty() ? std::string("?") : std::string(cwd)) + " (" +
         std::string(project) + ")\nwhen: " + started + " \xE2\x86\x92 " + ended + "; " +
         std::to_string(turns) + " turns, " + std::to_string(tools) + " tool calls\n";
  out += "\n## asked\n";
  auto ask_line = [](const std::string& a) {
    std::string flat = a;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return "- " + cap(flat, 220) + "\n";
  };
  // With more than eight asks, the first four and the last four are shown with the count of those
  // between: 11 asks show 4, "3 more", then 4.
  if (asks.size() <= 8) {
    for (const auto& a : asks) out += ask_line(a);
  } else {
    for (size_t i = 0; i < 4; ++i) out += ask_line(asks[i]);
    out += "- \xE2\x80\xA6 " + std::to_string(asks.size() - 8) + " more\n";
    for (size_t i = asks.size() - 4; i < asks.size(); ++i) out += ask_line(asks[i]);
  }
  // The same prefix rule as under, written inline. An empty root (cwd empty or only slashes) lists
  // every path whole.
  std::string root = slashes(cwd);
  while (!root.empty() && root.back() == '/') root.pop_back();
  root = lower(root);
  std::vector<std::pair<std::string, uint64_t>> listed;
  size_t outside = 0;
  for (const auto& [path, count] : files) {
    std::string p = slashes(path);
    if (root.empty()) {
      listed.emplace_back(p, count);
    } else if (lower(p).compare(0, root.size() + 1, root + "/") == 0) {
      listed.emplace_back(p.substr(root.size() + 1), count);
    } else {
      ++outside;
    }
  }
  // The stable sort orders by edit count, highest first, and keeps first-edit order among ties.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!listed.empty() || outside > 0) {
    out += "\n## changed\n";
    for (size_t i = 0; i < listed.size() && i < 25; ++i) {
      out += "- " + listed[i].first;
      if (listed[i].second > 1) out += " \xC3\x97" + std::to_string(listed[i].second);
      out += "\n";
    }
    if (listed.size() > 25) out += "- \xE2\x80\xA6 " + std::to_string(listed.size() - 25) + " more\n";
    if (outside > 0) {
      out += "- (" + std::to_string(outside) + " file" + (outside == 1 ? "" : "s") +
             " outside the project)\n";
    }
  }
  if (!commits.empty()) {
    out += "\n## commits\n";
    // Only the last 12 commits are listed.
    size_t from = commits.size() > 12 ? commits.size() - 12 : 0;
    for (size_t i = from; i < commits.size(); ++i) out += "- " + commits[i] + "\n";
  }
  if (!outcome.empty()) out += "\n## ended with\n" + cap(outcome, 900) + "\n";
  return out;
}

}  // namespace korvane::sessions
