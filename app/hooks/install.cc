/*
 * Adds korvane's hooks to Claude Code's settings.json, or updates them, and leaves every other
 * setting as it is. install refuses an executable or data folder path that is not valid UTF-8
 * before it reads anything. It then reads the file, where a missing file counts as an empty
 * object, and checks the file's shape before it edits anything. For each row of kRows it rewrites
 * the matching hook commands and timeouts, or appends a new entry. It prints the changes it made,
 * and unless print_only is set, write_settings writes the result through any symbolic links while
 * keeping the file's mode.
 */
#include "app/hooks/install.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "app/hooks/protocol.h"
#include "app/hooks/rewrite.h"
#include "core/file_util.h"
#include "core/utf8.h"
#include "types/json.h"

namespace korvane::hooks {

namespace fs = std::filesystem;

namespace {

// One hook to register: the event key, the words placed after the executable, the entry's
// "matcher" value (an empty value writes no matcher key), and the timeout written into a new entry
// or a hook that lacks one.
struct Row {
  std::string_view event;
  std::string_view subcommand;
  std::string_view matcher;  // empty: none
  int timeout;
};

// The order of the rows sets the order of the printed messages and of any appended entries, so a
// fresh file lists the Bash entry before the Read entry under PreToolUse.
constexpr std::array<Row, 4> kRows = {{
    {"PreToolUse", "hook bash", "Bash", 10},
    {"PreToolUse", "hook read", "Read", 10},
    {"PreCompact", "sessions --quiet", "", 120},
    {"SessionStart", "hook session-start", "", 10},
}};

// The file a write of `path` must replace: the end of its chain of symbolic links, so that a
// linked settings file (kept in a dotfiles checkout, say) stays a link.
std::string write_target(const std::string& path) {
  fs::path p(path);
  // The cap of 40 hops stops a loop of links from running forever. The walk stops at the first
  // path that is not a link, or at an error, and returns the last path it reached.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // symlink_status does not follow the link. A path that does not exist is not a link, so the
    // walk ends there and the new file is created at that path.
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative target is resolved from the link's own folder. For example, claude/settings.json
    // pointing to ../dotfiles/s.json gives claude/../dotfiles/s.json.
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p.string();
}

Status write_settings(const std::string& path, const std::string& text) {
  std::string target = write_target(path);
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  // Only the permission bits of an existing file are kept, for example 0600. The new file then
  // gets the same bits.
  mode_t mode = existed ? (st.st_mode & 07777) : 0;
  // The callback receives the temporary file and sets its mode, so the file written in place of
  // the target carries the old mode or the umask-derived mode.
  return atomic_write(target, text, [&](const std::string& tmp) -> Status {
    if (!existed) {
      // A new file gets the usual mode for a user's configuration (0666 less the umask).
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::chmod(tmp.c_str(), mode) != 0)
      return Error::from_errno("setting the mode of " + tmp, errno);
    return ok_status();
  });
}

// `path` with each byte that is not part of a valid UTF-8 sequence written as \xNN.
std::string shown_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < path.size();) {
    // A length of 0 means no valid sequence starts at i. That single byte is escaped and the scan
    // moves on by one byte. A valid multibyte character is copied whole.
    size_t n = utf8::sequence_length(path, i);
    if (n != 0) {
      out.append(path.substr(i, n));
      i += n;
      continue;
    }
    // The high nibble is written first. For example, byte 0xff becomes \xff and 0xc3 becomes \xc3.
    const auto c = static_cast<unsigned char>(path[i++]);
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

Status require_utf8_path(std::string_view what, std::string_view path, std::string_view mend) {
  if (utf8::is_valid(path)) return ok_status();
  return Error::invalid_input(std::string(what) + " " + shown_path(path) +
                              " is not valid UTF-8 (Claude Code's settings are JSON, which "
                              "cannot hold it): " +
                              std::string(mend));
}

Status install(const std::string& claude_dir, const std::string& executable, bool print_only,
               std::string_view data_dir) {
  // The path is computed first so that every error, including the UTF-8 refusals, names the
  // settings file.
  std::string path = (fs::path(claude_dir) / "settings.json").string();
  // The commands would name another executable or data folder (the Bash hook would then allow
  // what the real one denies, the import would go elsewhere): nothing is installed.
  KORVANE_TRY_STATUS(
      require_utf8_path("the korvane executable", executable,
                        "install from a copy of korvane at a path that is valid UTF-8")
          .context("installing hooks in " + path));
  KORVANE_TRY_STATUS(require_utf8_path("the data folder", data_dir,
                                       "use a data folder whose path is valid UTF-8 (--data-dir or "
                                       "KORVANE_DATA_DIR), or the default one")
                         .context("installing hooks in " + path));
  Json settings = Json::object();
  Result<std::string> text = read_file(path);
  if (!text.ok()) {
    // Only a missing file is accepted; in that case settings stays an empty object. Any other read
    // error is reported with the last message of its chain.
    if (text.error().kind() != ErrorKind::kNotFound && text.error().sys_errno() != ENOENT) {
      return Error(path + ": " + text.error().chain().back());
    }
  } else {
    try {
      // An empty file fails to parse here. It is reported as an error rather than treated as an
      // empty object.
      settings = Json::parse(*text);
    } catch (const Json::exception& e) {
      return Error(path + ": " + e.what());
    }
  }
  // All shape checks come before any edit and before any message. A wrong shape returns with
  // nothing printed and the file left as it was.
  if (!settings.is_object()) return Error(path + ": the top level is not a JSON object");
  Json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  if (!hooks.is_object()) return Error(path + ": \"hooks\" is not a JSON object");
  for (const Row& row : kRows) {
    auto event = hooks.find(std::string(row.event));
    if (event != hooks.end() && !event->is_null() && !event->is_array()) {
      return Error(path + ": \"hooks\".\"" + std::string(row.event) + "\" is not a JSON array");
    }
  }

  std::vector<std::string> messages;
  bool changed = false;
  // Commands this executable wrote, also from a path without the word korvane in it.
  const std::string own_prefix = hook_command(executable, "");
  for (const Row& row : kRows) {
    std::string command = hook_command(executable, with_data_dir(data_dir, row.subcommand));
    Json& entries = hooks[std::string(row.event)];
    if (entries.is_null()) entries = Json::array();
    bool found = false;
    for (Json& entry : entries) {
      if (!entry.is_object()) continue;
      auto list = entry.find("hooks");
      if (list == entry.end() || !list->is_array()) continue;
      for (Json& hook : *list) {
        if (!hook.is_object()) continue;
        auto c = hook.find("command");
        if (c == hook.end() || !c->is_string()) continue;
        std::string old = c->get<std::string>();
        // Every hook in every entry that passes this test is updated, so duplicates are all
        // rewritten. An existing timeout is never changed.
        bool ours = old.find(row.subcommand) != std::string::npos &&
                    (old.find("korvane") != std::string::npos || old.starts_with(own_prefix));
        if (!ours) continue;
        found = true;
        if (old != command) {
          messages.push_back(std::string(row.event) + ": `" + old + "` -> `" + command + "`");
          *c = command;
          changed = true;
        }
        if (!hook.contains("timeout")) {
          hook["timeout"] = row.timeout;
          // A hook whose command and timeout both change reports only the command line. The
          // timeout line is printed only when the command was already right.
          if (old == command) {
            messages.push_back(std::string(row.event) + ": timeout " + std::to_string(row.timeout) +
                               " added to `" + command + "`");
          }
          changed = true;
        }
      }
    }
    // If no hook of this row was found, a new entry is appended after the user's own entries for
    // the event.
    if (!found) {
      Json entry = {
          {"hooks",
           Json::array({{{"command", command}, {"timeout", row.timeout}, {"type", "command"}}})}};
      if (!row.matcher.empty()) entry["matcher"] = std::string(row.matcher);
      entries.push_back(std::move(entry));
      messages.push_back(std::string(row.event) + ": added `" + command + "`");
      changed = true;
    }
  }

  // When nothing changed, only the "already installed" line is printed and the file is not
  // written.
  if (!changed) return print_out(path + ": korvane hooks already installed\n");
  std::string report;
  for (const std::string& m : messages) report += m + "\n";
  KORVANE_TRY_STATUS(print_out(report));
  // print_only returns after the report, before the folder is created, so nothing appears on disk.
  if (print_only) return print_out("(print-only: " + path + " not written)\n");
  std::error_code ec;
  fs::create_directories(claude_dir, ec);
  if (ec) return Error::from_errno("creating " + claude_dir, ec.value());
  KORVANE_TRY_STATUS(
      write_settings(path, dump_json_pretty(settings, 2) + "\n").context("writing " + path));
  return print_out("wrote " + path +
                   " (Claude Code picks hook changes up on the next tool call)\n");
}

}  // namespace korvane::hooks
