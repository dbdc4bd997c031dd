#include "ingest/source_sync.h"

#include <sys/stat.h>

#include "core/log.h"
#include "core/path_components.h"
#include "core/utf8.h"
#include "ingest/checkout_discovery.h"
#include "ingest/first_index.h"
#include "ingest/plain_files.h"
#include "ingest/plain_folder.h"
#include "ingest/reindex.h"
#include "ingest/repo_state.h"
#include "ingest/skip_rules.h"
#include "ingest/source_spec.h"
#include "ingest/sync_git.h"
#include "ingest/unicode_text.h"

namespace korvane::ingest {
namespace {

constexpr std::string_view kTarget = "korvane_ingest::sources";

bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A component as a name: lossy text, every character but letters, digits, '-', '.', '_' made
// '-', and without leading dots (the state store refuses names that begin with one).
std::string name_text(std::string_view component) {
  std::string text = utf8::lossy(component);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = unicode::next_code_point(text, i);
    if (unicode::is_alphanumeric(c) || c == '-' || c == '.' || c == '_') {
      out.append(text, start, i - start);
    } else {
      out += '-';
    }
  }
  size_t dots = out.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : out.substr(dots);
}

std::optional<std::string> last_name(const std::vector<std::string_view>& parts, size_t from_end) {
  if (parts.size() < from_end + 1) return std::nullopt;
  std::string_view c = parts[parts.size() - 1 - from_end];
  if (c == "." || c == "..") return std::nullopt;
  return std::string(c);
}

std::string display(const std::string& path) { return utf8::lossy(path); }

// Whether a registered state belongs to `folder`.
bool registered_for(const std::string& data_dir, std::string_view name, const std::string& folder,
                    RepoState* state = nullptr) {
  Result<RepoState> s = load_state(data_dir, name);
  if (!s.ok() || !paths_equal(s->path, folder)) return false;
  if (state != nullptr) *state = std::move(s).value();
  return true;
}

Result<IndexReport> loose_files(const Source& source, const std::string& folder,
                                const std::string& data_dir, const cas::Cas& cas,
                                const std::string& name) {
  RepoState state;
  if (registered_for(data_dir, name, folder, &state)) {
    if (state.skip != source.exclude || state.pdf_text != source.pdf_text) {
      state.skip = source.exclude;
      state.pdf_text = source.pdf_text;
      KORVANE_TRY_STATUS(save_state(data_dir, state));
    }
    return reindex_repo(name, data_dir, cas);
  }
  return index_dir_skipping(folder, name, data_dir, cas, source.exclude, source.pdf_text);
}

Result<SyncReport> sync_local(const Source& source, const std::string& data_dir,
                              const cas::Cas& cas) {
  const std::string& folder = source.spec;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error(display(folder) + ": folder no longer exists", ErrorKind::kNotFound);
  SyncReport report;
  report.label = source.label();
  std::vector<std::string> checkouts = discover_repos_excluding(folder, source.exclude);
  report.considered = checkouts.size();
  for (const std::string& checkout : checkouts) {
    Result<IndexReport> r = index_or_reindex(checkout, data_dir, cas);
    if (!r.ok()) {
      log::warn(kTarget, "index failed",
                {{"path", display(checkout)}, {"error", r.error().message()}});
      report.failures.emplace_back(display(checkout), r.error().to_string());
    } else {
      report.reports.push_back(std::move(r).value());
    }
  }
  bool take_loose = checkouts.empty();
  if (!take_loose && !is_git_checkout(folder))
    take_loose =
        plain_tree_has_files(data_dir, folder, repo_name_for(data_dir, folder), source.exclude);
  if (take_loose) {
    ++report.considered;
    std::string name = repo_name_for(data_dir, folder);
    Result<IndexReport> r = loose_files(source, folder, data_dir, cas, name);
    if (!r.ok()) {
      log::warn(kTarget, "index failed",
                {{"path", display(folder)}, {"error", r.error().message()}});
      report.failures.emplace_back(display(folder), r.error().to_string());
    } else {
      report.reports.push_back(std::move(r).value());
    }
  }
  return report;
}

Result<SyncReport> sync_remote(const Source& source, const std::string& data_dir,
                               const cas::Cas& cas, const SyncOptions& options,
                               const CloneOp& clone) {
  KORVANE_ASSIGN_OR_RETURN(std::vector<RemoteRepo> listed, list_remote(source, options));
  SyncReport report;
  report.label = source.label();
  report.considered = listed.size();
  std::vector<RemoteRepo> kept;
  for (RemoteRepo& r : listed) {
    if (r.fork && !source.include_forks) continue;
    if (r.archived && !source.include_archived) continue;
    kept.push_back(std::move(r));
  }
  if (options.limit && kept.size() > *options.limit) kept.resize(size_t(*options.limit));
  report.skipped = report.considered - kept.size();
  for (const RemoteRepo& repo : kept) {
    Result<std::string> dest = remote_destination(source, data_dir, repo.name);
    if (!dest.ok()) {
      log::warn(kTarget, "clone failed",
                {{"repo", repo.name}, {"error", dest.error().to_string()}});
      report.failures.emplace_back(repo.name, "clone: " + dest.error().to_string());
      continue;
    }
    Status cloned =
        clone(repo.clone_url, *dest, source.shallow, clone_auth_header(repo.clone_url, options));
    if (!cloned.ok()) {
      log::warn(kTarget, "clone failed",
                {{"repo", repo.name}, {"error", cloned.error().to_string()}});
      report.failures.emplace_back(repo.name, "clone: " + cloned.error().to_string());
      continue;
    }
    log::debug(kTarget, "cloned/updated", {{"repo", repo.name}, {"dest", display(*dest)}});
    Result<IndexReport> r = index_or_reindex(*dest, data_dir, cas);
    if (!r.ok()) {
      report.failures.emplace_back(repo.name, "index: " + r.error().to_string());
    } else {
      report.reports.push_back(std::move(r).value());
    }
  }
  return report;
}

}  // namespace

Result<SyncReport> sync_source_with(const Source& source, const std::string& data_dir,
                                    const cas::Cas& cas, const SyncOptions& options,
                                    const CloneOp& clone) {
  if (source.kind == SourceKind::kLocalDir) return sync_local(source, data_dir, cas);
  return sync_remote(source, data_dir, cas, options, clone);
}

Result<IndexReport> index_or_reindex(const std::string& folder, const std::string& data_dir,
                                     const cas::Cas& cas) {
  std::string name = repo_name_for(data_dir, folder);
  if (registered_for(data_dir, name, folder)) return reindex_repo(name, data_dir, cas);
  return index_repo_or_folder(folder, name, data_dir, cas);
}

bool is_reserved_repo_name(std::string_view name) { return name == "sessions" || name == "runs"; }

std::string unreserved_repo_name(std::string name) {
  if (is_reserved_repo_name(name)) name += "-repo";
  return name;
}

std::string repo_name_for(const std::string& data_dir, const std::string& folder) {
  std::vector<std::string_view> parts = path_components(folder);
  std::string base;
  if (std::optional<std::string> last = last_name(parts, 0)) base = name_text(*last);
  if (base.empty()) base = "repo";
  // The data directory's own sessions and runs folders are sources too, synced like any other:
  // they alone keep the reserved names.
  if (is_reserved_repo_name(base) && paths_equal(folder, data_dir + "/" + base)) return base;
  base = unreserved_repo_name(std::move(base));
  std::vector<std::string> candidates = {base};
  if (std::optional<std::string> parent = last_name(parts, 1)) {
    std::string p = name_text(*parent);
    if (!p.empty()) candidates.push_back(p + "-" + base);
  }
  for (int n = 2; n <= 99; ++n) candidates.push_back(base + "-" + std::to_string(n));
  for (const std::string& c : candidates)
    if (registered_for(data_dir, c, folder)) return c;
  for (const std::string& c : candidates)
    if (!load_state(data_dir, c).ok()) return c;
  return base;
}

Result<std::string> remote_destination(const Source& source, const std::string& data_dir,
                                       std::string_view name) {
  std::string base = source.dest ? *source.dest : data_dir + "/remotes";
  KORVANE_TRY_STATUS(check_folder_name(name, "repository name"));
  const std::string& spec = source.spec;
  size_t first = spec.find('/');
  std::vector<std::pair<std::string, std::string_view>> folders;  // (folder, what it is)
  switch (source.kind) {
    case SourceKind::kGithubOwner:
    case SourceKind::kGithubRepo:
      folders = {{std::string(kGithubHost), "host"}, {spec.substr(0, first), "owner"}};
      break;
    case SourceKind::kAzdoProject:
    case SourceKind::kAzdoRepo: {
      std::string org = spec.substr(0, first);
      std::string project = "project";
      if (first != std::string::npos) {
        size_t second = spec.find('/', first + 1);
        project = spec.substr(first + 1,
                              second == std::string::npos ? std::string::npos : second - first - 1);
      }
      folders = {{std::string(kAzdoHost), "host"}, {org, "organisation"}, {project, "project"}};
      break;
    }
    default:
      folders = {{"git", "folder"}};
      break;
  }
  std::string dest = base;
  for (const auto& [folder, what] : folders) {
    KORVANE_TRY_STATUS(check_folder_name(folder, what));
    dest += "/" + folder;
  }
  return dest + "/" + std::string(name);
}

std::optional<std::string> clone_auth_header(std::string_view url, const SyncOptions& options) {
  std::string host = clone_url_host(url);
  const std::string github(kGithubHost);
  if ((host == github || ends_with(host, "." + github)) && options.github_token)
    return "Basic " + base64_encode("x-access-token:" + *options.github_token);
  if ((host == kAzdoHost || ends_with(host, kAzdoLegacySuffix)) && options.azdo_token)
    return azdo_basic(*options.azdo_token);
  return std::nullopt;
}

}  // namespace korvane::ingest
