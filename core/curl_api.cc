/*
 * Loads libcurl on first use behind a once-only guard and fills the pointer table by looking up
 * each listed function. The failure text is kept, so every later call returns the same error.
 * Global initialisation runs only when every lookup succeeded.
 */
#include "core/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace korvane::http {

Result<const CurlApi*> curl_api() {
  static CurlApi api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // The library stays loaded for the life of the process.
    void* lib = ::dlopen(KORVANE_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("loading libcurl: ") + (why ? why : KORVANE_LIBCURL_SONAME);
      return;
    }
// Each lookup is skipped once a failure is recorded, so the message names the first missing
// function.
#define KORVANE_CURL_RESOLVE(name)                                                       \
  if (failure.empty()) {                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));                \
    if (!api.name) failure = "loading libcurl: " KORVANE_LIBCURL_SONAME " lacks " #name; \
  }
    KORVANE_CURL_FUNCTIONS(KORVANE_CURL_RESOLVE)
#undef KORVANE_CURL_RESOLVE
    if (failure.empty()) api.curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!failure.empty()) return Error(failure);
  return &api;
}

}  // namespace korvane::http
