// libgit2, loaded into the process the first time a command opens a repository (see
// cmake/lazy_library.cmake). The executable does not link it: libgit2 brings TLS, SSH and
// Kerberos libraries that searches and lookups never use, and a process that links it pays for
// loading and relocating all of them at start-up.
#pragma once

#include <git2.h>

#include "types/result.h"

namespace korvane::ingest {

// The libgit2 functions korvane calls, each a pointer into the loaded library.
// clang-format off
#define KORVANE_GIT_FUNCTIONS(X) \
  X(git_libgit2_init) \
  X(git_libgit2_opts) \
  X(git_error_last) \
  X(git_repository_open_ext) \
  X(git_repository_odb) \
  X(git_repository_free) \
  X(git_odb_free) \
  X(git_odb_read_header) \
  X(git_reference_name_to_id) \
  X(git_commit_lookup) \
  X(git_commit_id) \
  X(git_commit_tree_id) \
  X(git_commit_free) \
  X(git_tree_lookup) \
  X(git_tree_walk) \
  X(git_tree_free) \
  X(git_tree_entry_name) \
  X(git_tree_entry_type) \
  X(git_tree_entry_filemode_raw) \
  X(git_tree_entry_id) \
  X(git_object_lookup) \
  X(git_object_type) \
  X(git_object_type2string) \
  X(git_object_free) \
  X(git_blob_rawcontent) \
  X(git_blob_rawsize) \
  X(git_revwalk_new) \
  X(git_revwalk_push) \
  X(git_revwalk_next) \
  X(git_revwalk_free) \
  X(git_oid_equal) \
  X(git_repository_config_snapshot) \
  X(git_config_get_string) \
  X(git_config_free)
// clang-format on

struct GitApi {
#define KORVANE_GIT_POINTER(name) decltype(&::name) name = nullptr;
  KORVANE_GIT_FUNCTIONS(KORVANE_GIT_POINTER)
#undef KORVANE_GIT_POINTER
};

// Loads libgit2 and initialises it, once per process; later calls return the same table. An
// error (the loader's message) when the library or one of its functions cannot be found.
Result<const GitApi*> git_api();

}  // namespace korvane::ingest
