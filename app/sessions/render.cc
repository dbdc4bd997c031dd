#include "app/sessions/render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/sessions/redact.h"
#include "core/utf8.h"

namespace korvane::sessions {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// "2025-03-04T09:05:59.123Z" gives "2025-03-04 09:05".
std::string stamp_of(const Json& line) {
  auto it = line.find("timestamp");
  if (it == line.end() || !it->is_string()) return "";
  const std::string& ts = it->get_ref<const std::string&>();
  size_t t = ts.find('T');
  if (t == std::string::npos) return ts + " ";
  std::string after = ts.substr(t + 1);
  // Five characters, not bytes.
  size_t bytes = 0;
  for (int chars = 0; chars < 5 && bytes < after.size(); ++chars) {
    bytes += std::max<size_t>(1, utf8::sequence_length(after, bytes));
  }
  return ts.substr(0, t) + " " + after.substr(0, std::min(bytes, after.size()));
}

bool dropped_result_line(std::string_view line) {
  std::string_view t = trim_ws(line);
  return t.empty() || starts_with(t, "Shell cwd was reset") ||
         starts_with(t, "warning: LF will be replaced by CRLF") ||
         starts_with(t, "warning: CRLF will be replaced by LF") ||
         starts_with(t, "[full output:") || starts_with(t, "[exited with code") ||
         t == "The file will have its original line endings in your working directory";
}

std::string tool_result_text(const Json& block) {
  auto it = block.find("content");
  if (it == block.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return "";
  std::string out;
  bool first = true;
  for (const Json& part : *it) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) out += "\n";
    out += text->get<std::string>();
    first = false;
  }
  return out;
}

std::string kept_result_lines(std::string_view text) {
  std::string out;
  int kept = 0;
  for (std::string_view rest = text; kept < 6;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!dropped_result_line(line)) {
      if (kept) out += "\n";
      out.append(line);
      ++kept;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Redacted, then cut: a secret across a limit never survives in part.
std::string redact_cap(std::string_view text, size_t n) { return cap(redact(text).view(), n); }

// A string of a tool call's input, redacted as the text it holds. A member's value is also
// judged in the light of the member's name, as a configuration file shows it ("password":
// "hunter2x"). Returns nullopt when nothing changed.
std::optional<std::string> redacted_string(std::string_view s, const std::string* name) {
  Redacted alone = redact(s);
  std::optional<std::string> out;
  if (alone.changed()) out = alone.str();
  if (name && secret_name(*name)) {
    const std::string prefix = "\"" + *name + "\": \"";
    const std::string text = prefix + std::string(out ? *out : s) + "\"";
    Redacted r = redact(text);
    std::string_view v = r.view();
    if (r.changed() && v.size() > prefix.size() && v.substr(0, prefix.size()) == prefix &&
        v.back() == '"') {
      out = std::string(v.substr(prefix.size(), v.size() - prefix.size() - 1));
    }
  }
  return out;
}

// A tool call's input redacted as the data it is: every string (object members' names included)
// as the text it holds, its escapes decoded, so that an escaped quote is a quote and an escaped
// line break a line break; a number as an assignment's value when its member's name is a secret's.
// Returns nullopt when nothing changed, so that the input is not copied.
std::optional<Json> redacted_input(const Json& v, const std::string* name = nullptr) {
  if (v.is_string()) {
    auto s = redacted_string(v.get_ref<const std::string&>(), name);
    if (!s) return std::nullopt;
    return Json(std::move(*s));
  }
  if (v.is_number() && name && secret_name(*name)) {
    const std::string text = "\"" + *name + "\": " + dump_json(v);
    if (redact(text).changed()) return Json(std::string(kRedacted));
    return std::nullopt;
  }
  std::optional<Json> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      Redacted key = redact(it.key());
      std::optional<Json> value = redacted_input(it.value(), &it.key());
      if (!key.changed() && !value) continue;
      if (!out) out = v;
      if (key.changed()) out->erase(it.key());
      (*out)[key.str()] = value ? std::move(*value) : it.value();
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      std::optional<Json> value = redacted_input(v[i]);
      if (!value) continue;
      if (!out) out = v;
      (*out)[i] = std::move(*value);
    }
  }
  return out;
}

// The transcript's lines, read through a buffer of its own with the bounds checked per read.
class TranscriptReader {
 public:
  static Result<TranscriptReader> open(const std::string& path, const ReadBounds& bounds) {
    // Not blocking: opening a pipe would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::from_errno("opening " + path, errno);
    TranscriptReader in(fd, path, bounds);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::from_errno("reading metadata of " + path, errno);
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(path + " is not a regular file");
    return in;
  }
  TranscriptReader(TranscriptReader&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        path_(std::move(o.path_)),
        bounds_(o.bounds_),
        buf_(std::move(o.buf_)),
        pos_(o.pos_),
        read_(o.read_),
        eof_(o.eof_) {}
  TranscriptReader& operator=(TranscriptReader&&) = delete;
  ~TranscriptReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line without its line feed; false at the end of the file.
  Result<bool> next_line(std::string& line) {
    line.clear();
    while (true) {
      const size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.append(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        return true;
      }
      line.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (eof_) return !line.empty();
      if (bounds_.deadline && std::chrono::steady_clock::now() > *bounds_.deadline) {
        return Error("reading " + path_ + ": out of time");
      }
      // One byte past the bound shows a file longer than it.
      const uint64_t room = bounds_.max_bytes - read_;
      buf_.resize(room >= kChunk ? kChunk : size_t(room) + 1);
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        buf_.clear();
        if (errno == EINTR) continue;
        return Error::from_errno("reading " + path_, errno);
      }
      buf_.resize(size_t(n));
      read_ += uint64_t(n);
      eof_ = n == 0;
      if (read_ > bounds_.max_bytes) {
        return Error("reading " + path_ + ": longer than " + std::to_string(bounds_.max_bytes) +
                     " bytes");
      }
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  TranscriptReader(int fd, std::string path, const ReadBounds& bounds)
      : fd_(fd), path_(std::move(path)), bounds_(bounds) {}

  int fd_;
  std::string path_;
  ReadBounds bounds_;
  std::string buf_;
  size_t pos_ = 0;
  uint64_t read_ = 0;
  bool eof_ = false;
};

}  // namespace

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_end_ws(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last character.
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto cp = utf8::decode_at(s, i);
    if (!cp || !is_white_space(*cp)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty()) {
    auto cp = utf8::decode_at(s, 0);
    if (!cp || !is_white_space(*cp)) break;
    s.remove_prefix(utf8::sequence_length(s, 0));
  }
  return trim_end_ws(s);
}

std::string cap(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string clean_user_text(std::string_view text) {
  std::string_view lead = text;
  while (!lead.empty()) {
    auto cp = utf8::decode_at(lead, 0);
    if (!cp || !is_white_space(*cp)) break;
    lead.remove_prefix(utf8::sequence_length(lead, 0));
  }
  if (starts_with(lead, "# /")) return "";
  std::string s;
  for (size_t pos = 0;;) {
    size_t open = text.find("<system-reminder>", pos);
    if (open == std::string_view::npos) {
      s.append(text.substr(pos));
      break;
    }
    s.append(text.substr(pos, open - pos));
    size_t close = text.find("</system-reminder>", open);
    if (close == std::string_view::npos) break;
    pos = close + std::string_view("</system-reminder>").size();
  }
  replace_all(s, "<command-message>", "");
  replace_all(s, "</command-message>", "");
  replace_all(s, "<command-name>", "command: ");
  replace_all(s, "</command-name>", "");
  replace_all(s, "<command-args>", "");
  replace_all(s, "</command-args>", "");
  std::string out;
  bool prev_empty = true;
  bool any = false;
  for (std::string_view rest = s;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_end_ws(line);
    if (!line.empty() || (any && !prev_empty)) {
      out.append(line);
      out += '\n';
      prev_empty = line.empty();
      any = true;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(trim_ws(out));
}

Result<Rendered> render_full(const std::string& path, std::string_view project,
                             std::string_view stem, const ReadBounds& bounds) {
  KORVANE_ASSIGN_OR_RETURN(TranscriptReader in, TranscriptReader::open(path, bounds));
  Rendered r;
  std::vector<std::string> sections;
  std::string raw;
  while (true) {
    KORVANE_ASSIGN_OR_RETURN(bool more, in.next_line(raw));
    if (!more) break;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!utf8::is_valid(raw)) continue;
    auto parsed = parse_json(raw);
    if (!parsed || !parsed->is_object()) continue;
    const Json& line = *parsed;
    auto type_it = line.find("type");
    if (type_it == line.end() || !type_it->is_string()) continue;
    const std::string& type = type_it->get_ref<const std::string&>();
    if (type == "summary") {
      auto s = line.find("summary");
      if (s != line.end() && s->is_string()) {
        sections.push_back("## compaction summary\n" + redact_cap(s->get<std::string>(), 4000) +
                           "\n");
      }
      continue;
    }
    if (type == "ai-title") {
      auto t = line.find("aiTitle");
      if (t != line.end() && t->is_string()) r.title = t->get<std::string>();
      continue;
    }
    if (type != "user" && type != "assistant") continue;
    bool user = type == "user";
    if (r.cwd.empty()) {
      auto c = line.find("cwd");
      if (c != line.end() && c->is_string()) r.cwd = c->get<std::string>();
    }
    auto side = line.find("isSidechain");
    bool subagent = side != line.end() && side->is_boolean() && side->get<bool>();
    std::string stamp = stamp_of(line);
    if (!stamp.empty()) {
      if (r.card.started.empty()) r.card.started = stamp;
      r.card.ended = stamp;
    }
    const Json* content = nullptr;
    if (auto m = line.find("message"); m != line.end() && m->is_object()) {
      if (auto c = m->find("content"); c != m->end()) content = &*c;
    }
    // The heading and the body are redacted as one text, except the tool calls' inputs: these
    // are redacted as data, and their JSON text is kept out of the text rules, which would read
    // an escaped line break as part of a value ("SECRET=changeme\nPORT=3000").
    std::string body;
    std::vector<std::pair<size_t, size_t>> as_data;  // [begin, end) of each input's JSON in body
    if (content && content->is_string()) {
      std::string cleaned = clean_user_text(content->get_ref<const std::string&>());
      if (!cleaned.empty()) {
        body += redact_cap(cleaned, 4000) + "\n";
        if (user && !subagent) r.card.note_ask(cleaned);
      }
    } else if (content && content->is_array()) {
      for (const Json& block : *content) {
        if (!block.is_object()) continue;
        auto bt = block.find("type");
        if (bt == block.end() || !bt->is_string()) continue;
        const std::string& kind = bt->get_ref<const std::string&>();
        if (kind == "text") {
          auto t = block.find("text");
          std::string cleaned = t != block.end() && t->is_string()
                                    ? clean_user_text(t->get_ref<const std::string&>())
                                    : std::string();
          if (cleaned.empty()) continue;
          body += redact_cap(cleaned, 4000) + "\n";
          if (!subagent) {
            if (user) {
              r.card.note_ask(cleaned);
            } else {
              r.card.outcome = redact(cleaned).str();
            }
          }
        } else if (kind == "tool_use") {
          auto n = block.find("name");
          std::string name = n != block.end() && n->is_string() ? n->get<std::string>() : "?";
          auto input = block.find("input");
          const Json* in_ptr = input != block.end() ? &*input : nullptr;
          std::optional<Json> redacted = in_ptr ? redacted_input(*in_ptr) : std::nullopt;
          const Json* shown = redacted ? &*redacted : in_ptr;
          // Redacted, then cut.
          std::string json = cap(shown ? dump_json(*shown) : "null", 300);
          body += "-> " + name + " ";
          as_data.emplace_back(body.size(), body.size() + json.size());
          body += json + "\n";
          r.card.note_tool_use(name, in_ptr);
        } else if (kind == "tool_result") {
          // The whole result is redacted before its first lines are kept: a private key's end
          // line lies far below its first lines.
          std::string kept =
              redact_cap(kept_result_lines(redact(tool_result_text(block)).view()), 400);
          std::string_view shown = trim_end_ws(kept);
          if (!trim_ws(shown).empty()) body += "<- " + std::string(shown) + "\n";
        } else if (kind == "thinking") {
          auto t = block.find("thinking");
          std::string text = t != block.end() && t->is_string() ? t->get<std::string>() : "";
          std::string_view trimmed = trim_ws(text);
          if (!trimmed.empty()) body += "~ " + redact_cap(trimmed, 400) + "\n";
        }
      }
    }
    if (trim_ws(body).empty()) continue;
    // The heading too: its stamp is the transcript's own text.
    std::string text = "## " + stamp + " " + type + (subagent ? " (subagent)" : "") + "\n";
    std::string section;
    size_t from = 0;
    for (const auto& [begin, end] : as_data) {
      text.append(body, from, begin - from);
      section += redact(text).view();
      section.append(body, begin, end - begin);
      text.clear();
      from = end;
    }
    text.append(body, from);
    section += redact(text).view();
    sections.push_back(std::move(section));
  }

  // The title and the working directory are the transcript's text like any message: the header
  // is stored (and indexed) with every part, so it is redacted as well.
  std::string title_part = r.title.empty() ? "" : " \xE2\x80\x94 " + r.title;
  std::string header = redact("# session " + std::string(stem) + title_part +
                              "\nproject: " + (r.cwd.empty() ? std::string("?") : r.cwd) + " (" +
                              std::string(project) + ")\n\n")
                           .str();
  std::string current = header;
  size_t in_part = 0;
  int part = 1;
  for (const std::string& section : sections) {
    if (current.size() + section.size() > kPartBytes && in_part > 0) {
      r.parts.push_back(std::move(current));
      ++part;
      current = header;
      replace_all(current, "\nproject:", " (part " + std::to_string(part) + ")\nproject:");
      in_part = 0;
    }
    current += section;
    current += "\n";
    ++in_part;
  }
  if (in_part > 0) r.parts.push_back(std::move(current));
  return r;
}

}  // namespace korvane::sessions
