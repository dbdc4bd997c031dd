/*
 * Keeps, per repository, a git index read from a base commit as <repo>.index in bases_dir, next to
 * <repo>.base holding that commit's text. read_base_index rebuilds the pair and copies the index
 * to a scratch path; copy_kept_base_index reuses the kept index only while the base file holds
 * exactly the requested base; drop_base_index deletes the base file before the index, so an index
 * without its base is never reused.
 */
#include "ingest/team_base_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/file_util.h"
#include "ingest/team_git.h"

namespace korvane::ingest {
namespace {

std::string kept_index(const std::string& bases_dir, std::string_view repo) {
  return bases_dir + "/" + std::string(repo) + ".index";
}

std::string kept_base(const std::string& bases_dir, std::string_view repo) {
  return bases_dir + "/" + std::string(repo) + ".base";
}

// Whether the file naming the kept index's commit holds exactly `base`.
bool holds_base(const std::string& path, std::string_view base) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One read of at most 72 bytes; a base longer than that never matches, and a missing or
  // unreadable file reads as no match.
  char buf[72];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n >= 0 && std::string_view(buf, size_t(n)) == base;
}

Status copy_index(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error::from_errno("copying " + from + " to " + to, ec.value());
  return ok_status();
}

}  // namespace

std::string base_index_dir(const std::string& user_dir) { return user_dir + "/bases"; }

// Also removes the ".lock" file git keeps beside an index.
void remove_index_file(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + ".lock").c_str());
}

void drop_base_index(const std::string& bases_dir, std::string_view repo) {
  // The base first: an index without it is never used.
  ::unlink(kept_base(bases_dir, repo).c_str());
  remove_index_file(kept_index(bases_dir, repo));
}

bool copy_kept_base_index(const std::string& bases_dir, std::string_view repo,
                          std::string_view base, const std::string& scratch) {
  // Short-circuits: nothing is copied unless the base file matches.
  return holds_base(kept_base(bases_dir, repo), base) &&
         copy_index(kept_index(bases_dir, repo), scratch).ok();
}

Status read_base_index(const std::string& checkout, const std::string& bases_dir,
                       std::string_view repo, std::string_view base, const std::string& scratch) {
  const std::string index = kept_index(bases_dir, repo);
  const std::string base_file = kept_base(bases_dir, repo);
  // The old pair goes first, so a failure below leaves no base file naming a stale index.
  drop_base_index(bases_dir, repo);
  KORVANE_TRY_STATUS(create_private_dir(bases_dir));
  // read-tree writes the tree of `base` into the kept index file.
  KORVANE_TRY_STATUS(git(checkout, index, {"read-tree", std::string(base)}));
  KORVANE_TRY_STATUS(copy_index(index, scratch));
  // Not synced: a kept index lost or damaged by a crash only costs a later update a new read.
  int fd = ::open(base_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool whole = ::write(fd, base.data(), base.size()) == ssize_t(base.size());
    ::close(fd);
    // A short write removes the base file so the index is not reused; any failure here still
    // returns ok, since scratch already holds the index.
    if (!whole) ::unlink(base_file.c_str());
  }
  return ok_status();
}

}  // namespace korvane::ingest
