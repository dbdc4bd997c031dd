// libcurl, loaded into the process the first time an HTTP client is made (see
// cmake/lazy_library.cmake). The executable does not link it: libcurl brings TLS, SSH, LDAP,
// Kerberos and compression libraries that commands without HTTP never use, and a process that
// links it pays for loading and relocating all of them at start-up.
#pragma once

// Calls go through function pointers: curl's type-checking macros would rename them.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include "types/result.h"

namespace korvane::http {

// The libcurl functions korvane calls, each a pointer into the loaded library.
// clang-format off
#define KORVANE_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_reset) \
  X(curl_easy_setopt) \
  X(curl_easy_perform) \
  X(curl_easy_getinfo) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_url) \
  X(curl_url_set) \
  X(curl_url_get) \
  X(curl_url_cleanup) \
  X(curl_free)
// clang-format on

struct CurlApi {
#define KORVANE_CURL_POINTER(name) decltype(&::name) name = nullptr;
  KORVANE_CURL_FUNCTIONS(KORVANE_CURL_POINTER)
#undef KORVANE_CURL_POINTER
};

// Loads libcurl and runs its global initialisation, once per process; later calls return the same
// table. An error (the loader's message) when the library or one of its functions is missing.
Result<const CurlApi*> curl_api();

}  // namespace korvane::http
