// A thin owner of one libgit2 repository handle: open, HEAD, tree walks, blob reads and the
// ancestry walk. Errors carry libgit2's own message as their text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

struct git_repository;
struct git_odb;

namespace korvane::ingest {

// A 20-byte git object id.
struct GitOid {
  std::array<uint8_t, 20> bytes{};

  // 40 lowercase hexadecimal digits.
  std::string hex() const;
  // Exactly 40 hexadecimal digits (either case); nothing otherwise.
  static std::optional<GitOid> from_hex(std::string_view hex);

  auto operator<=>(const GitOid&) const = default;
};

enum class GitObjectType { kCommit, kTree, kBlob, kTag, kOther };

class GitRepo {
 public:
  GitRepo() = default;
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;
  GitRepo(GitRepo&& o) noexcept;
  GitRepo& operator=(GitRepo&& o) noexcept;

  // Opens the repository whose git directory is `path/.git` (a folder or a gitlink file) or, when
  // that is not a git directory, `path` itself (a bare repository). Parent folders are never
  // searched, so a folder inside a checkout does not open.
  static Result<GitRepo> open(const std::string& path);

  // The commit HEAD points at; an error for an unborn or broken HEAD.
  Result<GitOid> head_commit() const;
  // The tree of a commit.
  Result<GitOid> commit_tree(const GitOid& commit) const;

  // Calls `visit(path, mode, id)` for every non-directory entry below `tree`, the path being the
  // raw bytes joined with '/'. `descend(dir_name)` decides whether a subtree is walked.
  using EntryVisitor = std::function<void(std::string_view path, uint32_t mode, const GitOid& id)>;
  using DescendTest = std::function<bool(std::string_view dir_name)>;
  Status walk_tree(const GitOid& tree, const DescendTest& descend, const EntryVisitor& visit) const;

  // The type and size of an object, read from its header without inflating its body.
  struct Header {
    GitObjectType type = GitObjectType::kOther;
    uint64_t size = 0;
  };
  Result<Header> read_header(const GitOid& id) const;

  // The bytes of an object that must be a blob; a non-blob gives an error naming the object.
  Result<std::string> read_blob(const GitOid& id) const;

  // Whether `ancestor` is `head` or found among the first `limit` commits of a walk of head's
  // ancestry (all parents). Unreadable entries do not match; a walk that cannot start gives false.
  bool reaches(const GitOid& head, const GitOid& ancestor, uint64_t limit) const;

  // A string value of the repository's configuration (its own file and the global and system
  // ones), by its full name such as "remote.origin.url"; nothing when it is not set or cannot be
  // read.
  std::optional<std::string> config_string(const std::string& name) const;

 private:
  git_repository* repo_ = nullptr;
  mutable git_odb* odb_ = nullptr;  // looked up on first use
  Result<git_odb*> odb() const;
};

}  // namespace korvane::ingest
