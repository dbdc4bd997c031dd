#include "ingest/source_spec.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "core/utf8.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Trims Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    char32_t c = unicode::next_code_point(s, i);
    if (!unicode::is_white_space(c)) break;
    b = i;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    char32_t c = unicode::next_code_point(s, i);
    if (i != e || !unicode::is_white_space(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::vector<std::string> split_nonempty(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t slash = s.find('/', i);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > i) out.emplace_back(s.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// A shorthand's rest: '/' trimmed at both ends, ".git" suffixes dropped, split at '/'.
std::vector<std::string> prepare_rest(std::string_view rest) {
  size_t b = rest.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  size_t e = rest.find_last_not_of('/');
  return split_nonempty(trim_git_suffix(rest.substr(b, e - b + 1)));
}

Source make(SourceKind kind, std::string spec) {
  Source s;
  s.kind = kind;
  s.spec = std::move(spec);
  return s;
}

Error parse_error(std::string message) { return Error::invalid_input(std::move(message)); }

// The user information of a URL's authority (after "://", before the first '/', up to its last
// '@'), when it has any.
std::optional<std::string_view> userinfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return authority.substr(0, at);
}

Result<Source> parse_web(std::string_view s) {
  std::string_view rest = s.substr(s.find("://") + 3);
  // A query or fragment (a browser's "?tab=repositories", "#readme") names no part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view host_part = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (size_t at = host_part.rfind('@'); at != std::string_view::npos)
    host_part = host_part.substr(at + 1);
  std::string host = ascii_lower(host_part);
  std::vector<std::string> seg = split_nonempty(trim_git_suffix(path));
  const std::string shown = redact_url(s);
  if (host == kAzdoHost) {
    if (seg.size() == 2) return make(SourceKind::kAzdoProject, seg[0] + "/" + seg[1]);
    if (seg.size() >= 4 && seg[2] == "_git")
      return make(SourceKind::kAzdoRepo, seg[0] + "/" + seg[1] + "/" + seg[3]);
    return parse_error("cannot parse Azure DevOps URL '" + shown + "'");
  }
  if (host == kGithubHost) {
    if (seg.size() == 1) return make(SourceKind::kGithubOwner, seg[0]);
    if (seg.size() >= 2) return make(SourceKind::kGithubRepo, seg[0] + "/" + seg[1]);
    return parse_error("cannot parse GitHub URL '" + shown + "'");
  }
  if (ends_with(host, kAzdoLegacySuffix)) {
    std::string org = host.substr(0, host.size() - kAzdoLegacySuffix.size());
    if (seg.size() == 1) return make(SourceKind::kAzdoProject, org + "/" + seg[0]);
    if (seg.size() >= 3 && seg[1] == "_git")
      return make(SourceKind::kAzdoRepo, org + "/" + seg[0] + "/" + seg[2]);
    return parse_error("cannot parse Azure DevOps URL '" + shown + "'");
  }
  return make(SourceKind::kGitUrl, std::string(s));
}

Result<Source> parse_folder(std::string_view shown, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return parse_error(
        "'" + redact_url(shown) +
        "' is not a folder (and not a github:/azdo:/URL source); folders must exist");
  std::string canonical = path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) canonical = buf;
  return make(SourceKind::kLocalDir, strip_verbatim(canonical));
}

}  // namespace

std::string trim_git_suffix(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (ends_with(text, ".git")) text.remove_suffix(4);
  return std::string(text);
}

std::string strip_verbatim(std::string_view path) {
  std::string s = utf8::lossy(path);
  if (starts_with(s, "\\\\?\\")) s.erase(0, 4);
  return s;
}

bool paths_equal(std::string_view a, std::string_view b) {
  auto key = [](std::string_view p) {
    char buf[PATH_MAX];
    std::string path(p);
    if (::realpath(path.c_str(), buf) != nullptr) return strip_verbatim(buf);
    return utf8::lossy(p);
  };
  if (key(a) == key(b)) return true;
  struct stat sa, sb;
  return ::stat(std::string(a).c_str(), &sa) == 0 && ::stat(std::string(b).c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string redact_url(std::string_view text) {
  std::optional<std::string_view> user = userinfo(text);
  if (!user) return std::string(text);
  size_t start = size_t(user->data() - text.data());
  return std::string(text.substr(0, start)) + "***" +
         std::string(text.substr(start + user->size()));
}

Result<Source> parse_source(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return parse_error("empty source");
  if (starts_with(s, "github:")) {
    std::vector<std::string> seg = prepare_rest(s.substr(7));
    if (seg.size() == 1) return make(SourceKind::kGithubOwner, seg[0]);
    if (seg.size() == 2) return make(SourceKind::kGithubRepo, join(seg, 2));
    return parse_error("expected github:OWNER or github:OWNER/REPO, got '" + std::string(s) + "'");
  }
  if (starts_with(s, "azdo:") || starts_with(s, "azure:")) {
    std::vector<std::string> seg = prepare_rest(s.substr(s.find(':') + 1));
    if (seg.size() == 2) return make(SourceKind::kAzdoProject, join(seg, 2));
    if (seg.size() == 3) return make(SourceKind::kAzdoRepo, join(seg, 3));
    return parse_error("expected azdo:ORG/PROJECT or azdo:ORG/PROJECT/REPO, got '" +
                       std::string(s) + "'");
  }
  const bool web = starts_with(s, "http://") || starts_with(s, "https://");
  if (web || starts_with(s, "ssh://")) {
    // A password in the address would be stored in sources.json and shown in every listing.
    if (std::optional<std::string_view> user = userinfo(s);
        user && user->find(':') != std::string_view::npos)
      return parse_error(
          "credentials in a source URL are not stored; use a token variable or a git credential "
          "helper");
    if (web) return parse_web(s);
    return make(SourceKind::kGitUrl, std::string(s));
  }
  if (starts_with(s, "git@")) return make(SourceKind::kGitUrl, std::string(s));
  if (starts_with(s, "~/") || starts_with(s, "~\\")) {
    const char* home = ::getenv("HOME");
    if (home == nullptr) home = ::getenv("USERPROFILE");
    if (home == nullptr) return parse_folder(s, std::string(s));
    std::string path = home;
    std::string_view rest = s.substr(2);
    if (!path.empty() && path.back() != '/' && !rest.empty()) path += '/';
    path += rest;
    return parse_folder(s, path);
  }
  return parse_folder(s, std::string(s));
}

}  // namespace korvane::ingest
