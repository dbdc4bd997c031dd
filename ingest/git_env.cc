/*
 * Holds the names of the git environment variables that the program removes before it runs a git
 * child process.
 */
#include "ingest/git_env.h"

namespace korvane::ingest {

const std::vector<std::string>& git_local_env_vars() {
  // A function-local static built on the first call and kept for the life of the process, so
  // callers may keep the returned reference.
  static const std::vector<std::string> kVars = {
      // git rev-parse --local-env-vars
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_OBJECT_DIRECTORY",
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_GRAFT_FILE",
      "GIT_INDEX_FILE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",
      "GIT_INTERNAL_SUPER_PREFIX",
      "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR",
      // Repository discovery and ref namespaces.
      "GIT_NAMESPACE",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
  };
  return kVars;
}

}  // namespace korvane::ingest
