#include "ingest/git_api.h"

#include <dlfcn.h>
#include <git2/sys/alloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace korvane::ingest {
namespace {

// libgit2's allocator: the C library's, called from this program's code, so that what the
// program does about an allocation that fails (the executable checks every malloc, calloc and
// realloc of its own code and ends the process) covers libgit2's as well, some of which it uses
// without a check. Otherwise as libgit2's own: a null for an overflowing size.
void* git_malloc(size_t n, const char*, int) { return std::malloc(n); }

void* git_calloc(size_t count, size_t n, const char*, int) { return std::calloc(count, n); }

char* git_substrdup(const char* s, size_t n, const char*, int) {
  if (n == SIZE_MAX) return nullptr;
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

char* git_strdup(const char* s, const char* file, int line) {
  return git_substrdup(s, std::strlen(s), file, line);
}

char* git_strndup(const char* s, size_t n, const char* file, int line) {
  return git_substrdup(s, ::strnlen(s, n), file, line);
}

void* git_realloc(void* p, size_t n, const char*, int) { return std::realloc(p, n); }

void* git_reallocarray(void* p, size_t count, size_t n, const char* file, int line) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, n, &total)) return nullptr;
  return git_realloc(p, total, file, line);
}

void* git_mallocarray(size_t count, size_t n, const char* file, int line) {
  return git_reallocarray(nullptr, count, n, file, line);
}

void git_free(void* p) { std::free(p); }

git_allocator g_git_allocator = {
    .gmalloc = git_malloc,
    .gcalloc = git_calloc,
    .gstrdup = git_strdup,
    .gstrndup = git_strndup,
    .gsubstrdup = git_substrdup,
    .grealloc = git_realloc,
    .greallocarray = git_reallocarray,
    .gmallocarray = git_mallocarray,
    .gfree = git_free,
};

}  // namespace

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
    if (failure.empty()) {
      // Before the library's initialisation, which keeps an allocator set before it.
      api.git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &g_git_allocator);
      api.git_libgit2_init();
    }
  });
  if (!failure.empty()) return Error(failure);
  return &api;
}

}  // namespace korvane::ingest
