/*
 * Wraps a libgit2 repository, calling libgit2 only through the function table that git_api loads.
 * `open` loads that table, publishes it in g_git and then opens the repository, so it must succeed
 * before any other call here can work. A GitRepo owns a repository handle and an object database
 * that is opened lazily; moving one hands both handles over and leaves the source empty. Object
 * ids cross into libgit2 as 20-byte copies. libgit2 failures become an Error that carries
 * libgit2's last message, with "not found" given its own kind.
 */
#include "ingest/git_repo.h"

#include <atomic>
#include <cstring>

#include "ingest/git_api.h"

namespace korvane::ingest {
namespace {

// Set by the first GitRepo::open that loads libgit2; every other function below runs on a
// repository that open returned, so it finds the table set.
std::atomic<const GitApi*> g_git{nullptr};
// Needs an earlier successful GitRepo::open. This acquire load pairs with the release store in
// open, so the pointers that git_api wrote are visible on this thread too.
const GitApi& git() { return *g_git.load(std::memory_order_acquire); }

// The last libgit2 error as an Error, with `what` as its context.
Error git_failure(std::string what, int code) {
  const git_error* e = git().git_error_last();
  // Falls back to "libgit2 error <code>" when libgit2 recorded no message. An empty `what` leaves
  // the message without context.
  std::string msg = e && e->message ? e->message : "libgit2 error " + std::to_string(code);
  ErrorKind kind = code == GIT_ENOTFOUND ? ErrorKind::kNotFound : ErrorKind::kOther;
  Error err(std::move(msg), kind);
  if (!what.empty()) err.context(std::move(what));
  return err;
}

git_oid to_git(const GitOid& id) {
  git_oid o;
  std::memcpy(o.id, id.bytes.data(), 20);
  return o;
}

GitOid from_git(const git_oid* o) {
  GitOid id;
  std::memcpy(id.bytes.data(), o->id, 20);
  return id;
}

// Any type outside these four, such as an invalid or delta type, maps to kOther.
GitObjectType from_git_type(git_object_t t) {
  switch (t) {
    case GIT_OBJECT_COMMIT:
      return GitObjectType::kCommit;
    case GIT_OBJECT_TREE:
      return GitObjectType::kTree;
    case GIT_OBJECT_BLOB:
      return GitObjectType::kBlob;
    case GIT_OBJECT_TAG:
      return GitObjectType::kTag;
    default:
      return GitObjectType::kOther;
  }
}

// Takes either case. The -1 result lets from_hex reject any character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes the high nibble first and always uses lowercase: the byte 0xa5 becomes "a5", and 20 bytes
// give 40 characters.
std::string GitOid::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(40, '0');
  for (size_t i = 0; i < 20; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Only exactly 40 hex digits of either case parse: "AB…" gives the byte 0xab. Any other length, or
// any other character, gives nullopt.
std::optional<GitOid> GitOid::from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  GitOid id;
  for (size_t i = 0; i < 20; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

// The object database is freed before the repository it came from. A moved-from GitRepo holds null
// handles and frees nothing.
GitRepo::~GitRepo() {
  if (odb_) git().git_odb_free(odb_);
  if (repo_) git().git_repository_free(repo_);
}

GitRepo::GitRepo(GitRepo&& o) noexcept : repo_(o.repo_), odb_(o.odb_) {
  o.repo_ = nullptr;
  o.odb_ = nullptr;
}

// Releases this object's own handles through the destructor before taking those of `o`. The self
// check keeps it from freeing the handles it is about to keep.
GitRepo& GitRepo::operator=(GitRepo&& o) noexcept {
  if (this != &o) {
    this->~GitRepo();
    repo_ = o.repo_;
    odb_ = o.odb_;
    o.repo_ = nullptr;
    o.odb_ = nullptr;
  }
  return *this;
}

Result<GitRepo> GitRepo::open(const std::string& path) {
  Result<const GitApi*> api = git_api();
  if (!api.ok()) return std::move(api).error();
  g_git.store(*api, std::memory_order_release);
  GitRepo r;
  // NO_SEARCH: `path/.git` (folder or gitlink file) first, then `path` as a bare git directory;
  // never a parent folder. libgit2 also checks that the current user owns the directory.
  int rc =
      git().git_repository_open_ext(&r.repo_, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (rc != 0) return git_failure("", rc);
  return r;
}

// Opens the database on the first call and caches it in odb_; later calls return the same handle,
// which the destructor frees.
Result<git_odb*> GitRepo::odb() const {
  if (!odb_) {
    int rc = git().git_repository_odb(&odb_, repo_);
    if (rc != 0) return git_failure("opening the object database", rc);
  }
  return odb_;
}

// Resolves HEAD, following symbolic refs, to an id. The commit lookup then makes a HEAD that names
// something other than a commit an error.
Result<GitOid> GitRepo::head_commit() const {
  git_oid oid;
  int rc = git().git_reference_name_to_id(&oid, repo_, "HEAD");
  if (rc != 0) return git_failure("", rc);
  git_commit* commit = nullptr;
  rc = git().git_commit_lookup(&commit, repo_, &oid);
  if (rc != 0) return git_failure("", rc);
  GitOid id = from_git(git().git_commit_id(commit));
  git().git_commit_free(commit);
  return id;
}

Result<GitOid> GitRepo::commit_tree(const GitOid& commit_id) const {
  git_oid oid = to_git(commit_id);
  git_commit* commit = nullptr;
  int rc = git().git_commit_lookup(&commit, repo_, &oid);
  if (rc != 0) return git_failure("", rc);
  GitOid tree = from_git(git().git_commit_tree_id(commit));
  git().git_commit_free(commit);
  return tree;
}

namespace {

struct WalkCtx {
  const GitRepo::DescendTest* descend;
  const GitRepo::EntryVisitor* visit;
  std::string path;
};

// Returning 1 for a tree entry makes the pre-order walk skip that subtree. Only tree entries go to
// `descend`; every other entry, submodule commits included, goes to `visit`. `root` is the parent
// path with a trailing slash, empty at the top, so the joined path reads like "dir/file.rs".
int walk_cb(const char* root, const git_tree_entry* entry, void* payload) {
  auto* ctx = static_cast<WalkCtx*>(payload);
  const char* name = git().git_tree_entry_name(entry);
  if (git().git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
    return (*ctx->descend)(name) ? 0 : 1;  // 1 skips the subtree
  }
  // The buffer is reused across calls, so `visit` must copy the path if it needs it after
  // returning.
  ctx->path.assign(root);
  ctx->path.append(name);
  (*ctx->visit)(ctx->path, uint32_t(git().git_tree_entry_filemode_raw(entry)),
                from_git(git().git_tree_entry_id(entry)));
  return 0;
}

}  // namespace

Status GitRepo::walk_tree(const GitOid& tree_id, const DescendTest& descend,
                          const EntryVisitor& visit) const {
  git_oid oid = to_git(tree_id);
  git_tree* tree = nullptr;
  int rc = git().git_tree_lookup(&tree, repo_, &oid);
  if (rc != 0) return git_failure("", rc);
  WalkCtx ctx{&descend, &visit, {}};
  rc = git().git_tree_walk(tree, GIT_TREEWALK_PRE, walk_cb, &ctx);
  git().git_tree_free(tree);
  if (rc != 0) return git_failure("", rc);
  return ok_status();
}

Result<GitRepo::Header> GitRepo::read_header(const GitOid& id) const {
  KORVANE_ASSIGN_OR_RETURN(git_odb * db, odb());
  git_oid oid = to_git(id);
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // Reads only the type and size, without loading the object's content.
  int rc = git().git_odb_read_header(&len, &type, db, &oid);
  if (rc != 0) return git_failure("", rc);
  return Header{from_git_type(type), uint64_t(len)};
}

Result<std::string> GitRepo::read_blob(const GitOid& id) const {
  git_oid oid = to_git(id);
  git_object* obj = nullptr;
  int rc = git().git_object_lookup(&obj, repo_, &oid, GIT_OBJECT_ANY);
  if (rc != 0) return git_failure("", rc);
  if (git().git_object_type(obj) != GIT_OBJECT_BLOB) {
    std::string type = git().git_object_type2string(git().git_object_type(obj));
    git().git_object_free(obj);
    return Error("object " + id.hex() + " is not a blob: it is a " + type, ErrorKind::kInvalidData);
  }
  // The cast holds because the type was checked as a blob above. The content is copied into `out`
  // before the object is freed.
  auto* blob = reinterpret_cast<git_blob*>(obj);
  std::string out(static_cast<const char*>(git().git_blob_rawcontent(blob)),
                  size_t(git().git_blob_rawsize(blob)));
  git().git_object_free(obj);
  return out;
}

// Walks back from `head` and looks at no more than `limit` commits. An ancestor farther away gives
// false, as does a failure to set up the walk. `head == ancestor` is true even when `limit` is 0.
bool GitRepo::reaches(const GitOid& head, const GitOid& ancestor, uint64_t limit) const {
  if (head == ancestor) return true;
  git_revwalk* walk = nullptr;
  if (git().git_revwalk_new(&walk, repo_) != 0) return false;
  git_oid start = to_git(head);
  if (git().git_revwalk_push(walk, &start) != 0) {
    git().git_revwalk_free(walk);
    return false;
  }
  git_oid want = to_git(ancestor);
  bool found = false;
  for (uint64_t seen = 0; seen < limit; ++seen) {
    git_oid next;
    int rc = git().git_revwalk_next(&next, walk);
    if (rc == GIT_ITEROVER) break;
    // Failed steps still use up the limit, so the loop always ends.
    if (rc != 0) continue;  // an unreadable entry does not match; it still counts
    if (git().git_oid_equal(&next, &want)) {
      found = true;
      break;
    }
  }
  git().git_revwalk_free(walk);
  return found;
}

std::optional<std::string> GitRepo::config_string(const std::string& name) const {
  if (repo_ == nullptr) return std::nullopt;
  git_config* cfg = nullptr;
  // Reads from a snapshot of the configuration. A missing key, a failure or a null value all give
  // nullopt.
  if (git().git_repository_config_snapshot(&cfg, repo_) != 0) return std::nullopt;
  std::optional<std::string> out;
  const char* value = nullptr;
  if (git().git_config_get_string(&value, cfg, name.c_str()) == 0 && value != nullptr)
    out = value;
  git().git_config_free(cfg);
  return out;
}

}  // namespace korvane::ingest
