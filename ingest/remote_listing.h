// Which repositories a remote source stands for: the pages of a GitHub organisation or user, the
// repositories of an Azure DevOps project, or the one repository that a GitHub or Azure DevOps
// repository source or a clone URL names (built without any request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/sources.h"
#include "types/result.h"

namespace korvane::ingest {

inline constexpr std::string_view kGithubApi = "https://api.github.com";
inline constexpr std::string_view kAzdoApi = "https://dev.azure.com";
inline constexpr std::string_view kGithubWeb = "https://github.com";

// Bounds of every listing request: a peer that stalls or sends without end fails the listing
// instead of holding a sync (or a cron job) forever.
struct ListingLimits {
  long connect_timeout_ms = 15000;
  long total_timeout_ms = 120000;  // per request
  long low_speed_bytes_per_s = 1;  // abort below this rate ...
  long low_speed_time_s = 30;      // ... held for this long
  size_t max_body_bytes = size_t{64} << 20;
  uint64_t max_pages = 1000;
};

// KORVANE_GITHUB_API / KORVANE_AZDO_API when set and not blank (a stand-in service), else the
// public API bases.
std::string github_api_base();
std::string azdo_api_base();

struct SyncOptions {
  std::optional<std::string> github_token;  // GITHUB_TOKEN, else GH_TOKEN
  std::optional<std::string> azdo_token;    // AZDO_TOKEN, AZURE_DEVOPS_EXT_PAT, SYSTEM_ACCESSTOKEN
  std::string github_api{kGithubApi};
  std::string azdo_api{kAzdoApi};
  std::optional<uint64_t> limit;  // repositories a remote source takes at most, after filters
  ListingLimits listing;

  // Reads the environment each time: the first token variable of each list that is set, valid
  // UTF-8 and not blank (used untrimmed), and the API bases of github_api_base/azdo_api_base.
  static SyncOptions from_env();
};

// One listed repository, in listing order.
struct RemoteRepo {
  std::string name;
  std::string clone_url;
  bool fork = false;
  bool archived = false;  // archived on GitHub, disabled on Azure DevOps

  bool operator==(const RemoteRepo&) const = default;
};

// local_dir: nothing. github_owner: every page of the owner as an organisation, or, when that
// answers 404, as a user. azdo_project: the project's repositories. github_repo, azdo_repo and
// git_url: one entry, no request. Errors: "GitHub owner '<o>' not found (as an org or a user)",
// "GET <url> failed: <cause>", "decoding repo list from <url>" over the reading error, and the
// page cap. `Authorization` is sent only to https URLs or a loopback host.
Result<std::vector<RemoteRepo>> list_remote(const Source& source, const SyncOptions& options);

// Pages through "<api>/orgs/<org>/repos" (no fall-back to a user account); the organisation
// mirror's listing. Errors as list_remote's, the records named "struct OrgRepo".
Result<std::vector<RemoteRepo>> list_org_repos(std::string_view api, std::string_view org,
                                               const std::optional<std::string>& token,
                                               const ListingLimits& limits);

// "Basic " + Base64(":" + pat): the Azure DevOps Authorization value.
std::string azdo_basic(std::string_view pat);
// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64_encode(std::string_view bytes);
// Every byte but A-Z a-z 0-9 - . _ ~ as '%' and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// One GitHub listing page (a JSON array of records with "name", "clone_url", optional "fork" and
// "archived"); `record` names the element in errors ("struct GhRepo", "struct OrgRepo").
Result<std::vector<RemoteRepo>> decode_github_page(std::string_view body, std::string_view record);
// The Azure DevOps listing body ({"value": [{"name", "remoteUrl", "isDisabled"}]}).
Result<std::vector<RemoteRepo>> decode_azdo_list(std::string_view body);

}  // namespace korvane::ingest
