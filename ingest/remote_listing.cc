/*
 * Turns a sync source into the repositories to clone. GitHub owners and orgs are paged through the
 * REST listing, and an Azure DevOps project is read with one GET. A single GitHub repo, Azure
 * DevOps repo or git URL becomes one entry with no request at all. SyncOptions::from_env gathers
 * tokens and API bases from the environment, and list_remote dispatches on the source kind. Every
 * request goes through get, which builds its client from ListingLimits and attaches the token only
 * when may_carry_credentials accepts the URL; error messages show URLs only through redact_url.
 */
#include "ingest/remote_listing.h"

#include <stdlib.h>

#include "core/http_client.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/json_records.h"
#include "ingest/source_spec.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

// Page size asked for. A page shorter than this ends paging, so a listing that is an exact
// multiple of 100 costs one extra GET that returns an empty page.
constexpr uint64_t kPerPage = 100;

// Decodes code point by code point, with next_code_point advancing i. An empty string counts as
// blank.
bool blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (!unicode::is_white_space(unicode::next_code_point(s, i))) return false;
  return true;
}

// The first variable of the list that is set, valid UTF-8 and not blank; its value untrimmed.
std::optional<std::string> first_token(std::initializer_list<const char*> names) {
  // The order of names is the priority: with GITHUB_TOKEN set to spaces and GH_TOKEN set, GH_TOKEN
  // wins.
  for (const char* name : names) {
    const char* v = ::getenv(name);
    if (v != nullptr && utf8::is_valid(v) && !blank(v)) return std::string(v);
  }
  return std::nullopt;
}

// Unlike first_token there is no UTF-8 check. A set, non-blank value is returned untrimmed.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = ::getenv(name);
  if (v != nullptr && !blank(v)) return v;
  return std::string(fallback);
}

// A token goes only where it cannot be read on the way: an https URL, or a plain http URL to the
// loopback (a stand-in service on this machine).
bool may_carry_credentials(std::string_view url) {
  if (url.substr(0, 8) == "https://") return true;
  if (url.substr(0, 7) != "http://") return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  // Drop the port: after the last ':' unless that ':' is inside an IPv6 literal.
  std::string_view host = authority;
  // "localhost:8080" becomes "localhost". "[::1]:8080" contains ']', so it takes the second branch
  // and becomes "[::1]"; a bare "[::1]" also ends as "[::1]".
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  } else if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  }
  return http::is_loopback_host(host);
}

// One GET of a listing: the reply whatever its status, or the transport's error.
Result<http::Response> get(const std::string& url, const std::optional<std::string>& auth,
                           const ListingLimits& limits) {
  // A new client is built for every request, each with the same limits.
  http::Options options;
  options.connect_timeout_ms = limits.connect_timeout_ms;
  options.total_timeout_ms = limits.total_timeout_ms;
  options.low_speed_bytes_per_s = limits.low_speed_bytes_per_s;
  options.low_speed_time_s = limits.low_speed_time_s;
  options.max_body_bytes = limits.max_body_bytes;
  http::HttpClient client(options);
  std::vector<http::Header> headers = {{"User-Agent", "korvane"}};
  // For any other URL the request still goes out, just without the Authorization header.
  if (auth && may_carry_credentials(url)) headers.push_back({"Authorization", *auth});
  return client.get(url, headers);
}

// The suffix is appended after the cause, so a hint ends the message.
Error get_failed(const std::string& url, const Error& cause, std::string_view suffix = {}) {
  return Error("GET " + redact_url(url) + " failed: " + cause.to_string() + std::string(suffix));
}

Error page_cap_error(const std::string& url, uint64_t max_pages) {
  return Error("GET " + redact_url(url) + ": more than " + std::to_string(max_pages) +
               " pages of repositories; giving up");
}

// Outcome of paging one account kind: the repositories, or "not found" (a 404), or an error.
struct Paged {
  bool not_found = false;
  std::vector<RemoteRepo> repos;
};

// Fetches page after page of a prefix until a short page, merging the repositories in order. A 404
// returns not_found only when fall_back_on_404 is set. A non-empty org_for_log logs each page at
// debug level.
Result<Paged> page_through(const std::string& prefix, std::string_view suffix,
                           const std::optional<std::string>& auth, const ListingLimits& limits,
                           std::string_view record, bool fall_back_on_404,
                           std::string_view org_for_log) {
  Paged out;
  for (uint64_t page = 1;; ++page) {
    std::string url = prefix + "?per_page=" + std::to_string(kPerPage) +
                      "&page=" + std::to_string(page) + std::string(suffix);
    // Checked before the request: with max_pages = 2 and a full page 2, page 3 is never fetched
    // and its URL is named in the error.
    if (page > limits.max_pages) return page_cap_error(url, limits.max_pages);
    Result<http::Response> r = get(url, auth, limits);
    if (!r.ok()) return get_failed(url, r.error());
    // Any other status of 400 or above becomes the error taken from check_status, with the URL
    // attached.
    if (r->status >= 400) {
      if (r->status == 404 && fall_back_on_404) {
        out.not_found = true;
        return out;
      }
      return get_failed(url, http::check_status(*r).error());
    }
    Result<std::vector<RemoteRepo>> repos = decode_github_page(r->body, record);
    if (!repos.ok())
      return std::move(repos).error().context("decoding repo list from " + redact_url(url));
    if (!org_for_log.empty())
      log::debug("korvane_ingest::org_sync", "org repos page",
                 {{"org", std::string(org_for_log)}, {"page", page}, {"got", repos->size()}});
    size_t got = repos->size();
    for (RemoteRepo& repo : *repos) out.repos.push_back(std::move(repo));
    if (got < kPerPage) return out;
  }
}

// Tries the orgs path first, then users. A 404 on orgs moves on to users; any other failure ends
// the search. A 404 on both gives kNotFound.
Result<std::vector<RemoteRepo>> list_github_owner(const std::string& owner,
                                                  const SyncOptions& options) {
  std::optional<std::string> auth;
  if (options.github_token) auth = "Bearer " + *options.github_token;
  for (const char* kind : {"orgs", "users"}) {
    std::string prefix = options.github_api + "/" + kind + "/" + owner + "/repos";
    KORVANE_ASSIGN_OR_RETURN(Paged paged, page_through(prefix, "&type=all", auth, options.listing,
                                                       "struct GhRepo", true, ""));
    if (!paged.not_found) return std::move(paged.repos);
  }
  return Error("GitHub owner '" + owner + "' not found (as an org or a user)",
               ErrorKind::kNotFound);
}

// The spec is "org/project". Without a slash the project is empty and the URL has an empty
// segment. The listing is one unpaged GET.
Result<std::vector<RemoteRepo>> list_azdo_project(const std::string& spec,
                                                  const SyncOptions& options) {
  size_t slash = spec.find('/');
  std::string org = spec.substr(0, slash);
  std::string project = slash == std::string::npos ? "" : spec.substr(slash + 1);
  std::string url = options.azdo_api + "/" + percent_encode(org) + "/" + percent_encode(project) +
                    "/_apis/git/repositories?api-version=7.1";
  std::optional<std::string> auth;
  if (options.azdo_token) auth = azdo_basic(*options.azdo_token);
  // Added to transport and status errors, but not to decode errors.
  constexpr std::string_view kHint = " (is AZDO_TOKEN set to a PAT with Code:Read?)";
  Result<http::Response> r = get(url, auth, options.listing);
  if (!r.ok()) return get_failed(url, r.error(), kHint);
  if (r->status >= 400) return get_failed(url, http::check_status(*r).error(), kHint);
  Result<std::vector<RemoteRepo>> repos = decode_azdo_list(r->body);
  if (!repos.ok())
    return std::move(repos).error().context("decoding repo list from " + redact_url(url));
  return repos;
}

std::string web_base(const std::string& github_api) {
  constexpr std::string_view kApiPrefix = "https://api.";
  if (github_api.substr(0, kApiPrefix.size()) == kApiPrefix)
    return "https://" + github_api.substr(kApiPrefix.size());
  return std::string(kGithubWeb);
}

}  // namespace

// An unset or blank variable keeps the built-in base.
std::string github_api_base() { return env_or("KORVANE_GITHUB_API", kGithubApi); }
std::string azdo_api_base() { return env_or("KORVANE_AZDO_API", kAzdoApi); }

SyncOptions SyncOptions::from_env() {
  SyncOptions o;
  o.github_token = first_token({"GITHUB_TOKEN", "GH_TOKEN"});
  o.azdo_token = first_token({"AZDO_TOKEN", "AZURE_DEVOPS_EXT_PAT", "SYSTEM_ACCESSTOKEN"});
  o.github_api = github_api_base();
  o.azdo_api = azdo_api_base();
  return o;
}

Result<std::vector<RemoteRepo>> list_remote(const Source& source, const SyncOptions& options) {
  const std::string& spec = source.spec;
  switch (source.kind) {
    case SourceKind::kLocalDir:
      return std::vector<RemoteRepo>();
    case SourceKind::kGithubOwner:
      return list_github_owner(spec, options);
    // "owner/name" gives the clone URL "<web>/owner/name.git". A spec without a slash uses the
    // whole spec as owner and "repo" as the name. No request is made.
    case SourceKind::kGithubRepo: {
      size_t slash = spec.find('/');
      std::string owner = spec.substr(0, slash);
      std::string repo = slash == std::string::npos ? "repo" : spec.substr(slash + 1);
      return std::vector<RemoteRepo>{
          {repo, web_base(options.github_api) + "/" + owner + "/" + repo + ".git", false, false}};
    }
    case SourceKind::kAzdoProject:
      return list_azdo_project(spec, options);
    // Splits on the first two slashes, so the third part keeps any further slashes: "a/b/c/d"
    // gives the name "c/d", encoded as "c%2Fd". With "a/b" the loop stops early and the name stays
    // empty.
    case SourceKind::kAzdoRepo: {
      std::string parts[3];
      size_t start = 0;
      for (int i = 0; i < 3 && start <= spec.size(); ++i) {
        size_t slash = i < 2 ? spec.find('/', start) : std::string::npos;
        if (slash == std::string::npos) slash = spec.size();
        parts[i] = spec.substr(start, slash - start);
        start = slash + 1;
      }
      return std::vector<RemoteRepo>{{parts[2],
                                      options.azdo_api + "/" + percent_encode(parts[0]) + "/" +
                                          percent_encode(parts[1]) + "/_git/" +
                                          percent_encode(parts[2]),
                                      false, false}};
    }
    // The name is what follows the last '/' or ':' of the trimmed spec, e.g. "git@host:team/tool"
    // gives "tool". A trailing slash leaves it empty, so it becomes "repo". The clone URL keeps
    // the spec as given.
    case SourceKind::kGitUrl: {
      std::string trimmed = trim_git_suffix(spec);
      size_t cut = trimmed.find_last_of("/:");
      std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
      if (name.empty()) name = "repo";
      return std::vector<RemoteRepo>{{name, spec, false, false}};
    }
  }
  // Reached only for a kind value outside the enumerators.
  return std::vector<RemoteRepo>();
}

// Unlike list_github_owner there is no user fallback and no type filter. A 404 is an error, and
// each page is logged under the org.
Result<std::vector<RemoteRepo>> list_org_repos(std::string_view api, std::string_view org,
                                               const std::optional<std::string>& token,
                                               const ListingLimits& limits) {
  std::optional<std::string> auth;
  if (token) auth = "Bearer " + *token;
  std::string prefix = std::string(api) + "/orgs/" + std::string(org) + "/repos";
  KORVANE_ASSIGN_OR_RETURN(Paged paged,
                           page_through(prefix, "", auth, limits, "struct OrgRepo", false, org));
  return std::move(paged.repos);
}

// Standard alphabet with '=' padding: every 3 bytes give 4 characters. "ab" leaves rest 2: v =
// 0x616200 gives "YWI" and one '='. A single leftover byte gives two characters and "==".
std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                 uint32_t(uint8_t(in[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The user name before the colon is empty, so PAT "p" is encoded from ":p".
std::string azdo_basic(std::string_view pat) {
  return "Basic " + base64_encode(":" + std::string(pat));
}

// Keeps only the unreserved set; every other byte, '/' and space included, becomes %XX in
// uppercase hex. A multibyte UTF-8 character is encoded byte by byte, and "my proj" becomes
// "my%20proj".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// record names the expected element type in error messages. fork and archived default to false
// when absent. One malformed element fails the whole page.
Result<std::vector<RemoteRepo>> decode_github_page(std::string_view body, std::string_view record) {
  KORVANE_ASSIGN_OR_RETURN(JsonRecords doc, JsonRecords::parse(body));
  const Json& root = doc.root();
  if (!root.is_array()) return doc.invalid_type(root, "a sequence");
  std::vector<RemoteRepo> out;
  out.reserve(root.size());
  for (const Json& e : root) {
    if (!e.is_object()) return doc.invalid_type(e, record);
    RemoteRepo r;
    KORVANE_ASSIGN_OR_RETURN(r.name, doc.required_string(e, "name"));
    KORVANE_ASSIGN_OR_RETURN(r.clone_url, doc.required_string(e, "clone_url"));
    KORVANE_ASSIGN_OR_RETURN(r.fork, doc.optional_bool(e, "fork", false));
    KORVANE_ASSIGN_OR_RETURN(r.archived, doc.optional_bool(e, "archived", false));
    out.push_back(std::move(r));
  }
  return out;
}

// The clone URL comes from remoteUrl and isDisabled fills archived; fork keeps its default.
Result<std::vector<RemoteRepo>> decode_azdo_list(std::string_view body) {
  KORVANE_ASSIGN_OR_RETURN(JsonRecords doc, JsonRecords::parse(body));
  const Json& root = doc.root();
  if (!root.is_object()) return doc.invalid_type(root, "struct AzdoList");
  auto value = root.find("value");
  if (value == root.end()) return doc.error("missing field `value`");
  if (!value->is_array()) return doc.invalid_type(*value, "a sequence");
  std::vector<RemoteRepo> out;
  for (const Json& e : *value) {
    if (!e.is_object()) return doc.invalid_type(e, "struct AzdoRepoJson");
    RemoteRepo r;
    KORVANE_ASSIGN_OR_RETURN(r.name, doc.required_string(e, "name"));
    KORVANE_ASSIGN_OR_RETURN(r.clone_url, doc.required_string(e, "remoteUrl"));
    KORVANE_ASSIGN_OR_RETURN(r.archived, doc.optional_bool(e, "isDisabled", false));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvane::ingest
