#include "ingest/git_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace korvane::ingest {

Result<const GitApi*> git_api() {
  static GitApi api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // The library stays loaded for the life of the process.
    void* lib = ::dlopen(KORVANE_LIBGIT2_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("loading libgit2: ") + (why ? why : KORVANE_LIBGIT2_SONAME);
      return;
    }
#define KORVANE_GIT_RESOLVE(name)                                                        \
  if (failure.empty()) {                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));                \
    if (!api.name) failure = "loading libgit2: " KORVANE_LIBGIT2_SONAME " lacks " #name; \
  }
    KORVANE_GIT_FUNCTIONS(KORVANE_GIT_RESOLVE)
#undef KORVANE_GIT_RESOLVE
    if (failure.empty()) api.git_libgit2_init();
  });
  if (!failure.empty()) return Error(failure);
  return &api;
}

}  // namespace korvane::ingest
