#include "app/main/out_of_memory.h"

#include <signal.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

// The C library's allocation functions, which the link wraps (app/main/CMakeLists.txt): every
// call of malloc, calloc and realloc in the code linked into the executable comes to the
// __wrap_ functions at the end of this file, and __real_ names the C library's own.
extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* old, size_t n);
}

namespace korvane::app {
namespace {

// The command line the message names, written once before any thread starts and only read
// afterwards. Kept in static storage: the handlers run when no memory is left.
char g_command[512] = "korvane";
std::atomic<bool> g_ending{false};
// Whether a failed C allocation ends the process (set by handle_out_of_memory).
std::atomic<bool> g_handling{false};

// Appends `text` to the buffer [at, end), keeping one byte for the line end.
char* append(char* at, char* end, std::string_view text) {
  const size_t room = size_t(end - at) - 1;
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(at, text.data(), n);
  return at + n;
}

char* append_number(char* at, char* end, size_t v) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && at + 1 < end) *at++ = digits[--n];
  return at;
}

// "out of memory while running `<command>`[: <detail>]" into `buf`; returns its end.
char* format(char* buf, char* end, const char* detail) {
  char* at = append(buf, end, "out of memory while running `");
  at = append(at, end, g_command);
  at = append(at, end, "`");
  if (detail != nullptr && detail[0] != '\0') {
    at = append(at, end, ": ");
    at = append(at, end, detail);
  }
  return at;
}

void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) return;  // nothing more can be said
    p += w;
    n -= size_t(w);
  }
}

// Ends the process with `line` (without its end) on standard error and status 1; a second
// thread that gets here waits for the first to end it.
[[noreturn]] void end_with(const char* line, size_t n) {
  if (g_ending.exchange(true)) {
    for (;;) ::pause();
  }
  write_all(line, n);
  write_all("\n", 1);
  ::_exit(1);
}

void on_new_failure() { out_of_memory(); }

// tree-sitter aborts the process when its allocator returns nothing: these end it as any
// other allocation failure does instead.
[[noreturn]] void tree_sitter_failed(size_t bytes) {
  char detail[96];
  char* at = append(detail, detail + sizeof detail, "tree-sitter could not allocate ");
  at = append_number(at, detail + sizeof detail - 1, bytes);
  at = append(at, detail + sizeof detail, " bytes");
  *at = '\0';
  out_of_memory(detail);
}

// From the C library's allocator itself, so that a failure names tree-sitter.
void* ts_alloc(size_t n) {
  void* p = __real_malloc(n);
  if (p == nullptr && n > 0) tree_sitter_failed(n);
  return p;
}

void* ts_zalloc(size_t count, size_t n) {
  void* p = __real_calloc(count, n);
  if (p == nullptr && count > 0 && n > 0) tree_sitter_failed(count * n);
  return p;
}

void* ts_realloc(void* old, size_t n) {
  void* p = __real_realloc(old, n);
  if (p == nullptr && n > 0) tree_sitter_failed(n);
  return p;
}

// An exception that left a thread's function (a worker's std::bad_alloc, say) ends the process
// as a failed command does, rather than in abort().
[[noreturn]] void on_terminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    } catch (const std::exception& ex) {
      char line[1024];
      char* at = append(line, line + sizeof line, "error: unexpected failure: ");
      at = append(at, line + sizeof line, ex.what());
      end_with(line, size_t(at - line));
    } catch (...) {
    }
  }
  std::abort();  // terminate without an exception: a fault of the program itself
}

// Whether this thread is registering the destructor of a thread_local object. The C library
// takes memory for the registration and, when it gets none, says so and calls abort(): the
// SIGABRT that follows is then running out of memory. A plain bool: static storage of its own,
// with no destructor to register, and read safely by a signal handler on this thread.
thread_local bool t_registering_destructor = false;

void on_abort(int) {
  if (t_registering_destructor) {
    out_of_memory("the C library could not register a thread-local object's destructor");
  }
  // Any other abort() goes on as before: abort() ends the process with SIGABRT once this returns.
}

// What the wrapped C allocations return: `p`, unless it is a failure (no memory for a request of
// some bytes) while the handlers are installed, which ends the process.
void* checked(void* p, bool asked) {
  if (p == nullptr && asked && g_handling.load(std::memory_order_relaxed)) out_of_memory();
  return p;
}

}  // namespace

void handle_out_of_memory(std::span<const std::string> args) {
  char* end = g_command + sizeof g_command;
  char* at = append(g_command, end, "korvane");
  for (const std::string& a : args) {
    if (size_t(end - at) < a.size() + 6) {
      at = append(at, end, " ...");
      break;
    }
    at = append(at, end, " ");
    at = append(at, end, a);
  }
  *at = '\0';
  std::set_new_handler(on_new_failure);
  std::set_terminate(on_terminate);
  ts_set_allocator(ts_alloc, ts_zalloc, ts_realloc, std::free);
  g_handling.store(true, std::memory_order_relaxed);
  struct sigaction old;
  if (::sigaction(SIGABRT, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction act {};
    act.sa_handler = on_abort;
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGABRT, &act, nullptr);
  }
}

void out_of_memory(const char* detail) {
  char line[sizeof g_command + 256];
  char* at = append(line, line + sizeof line, "error: ");
  at = format(at, line + sizeof line, detail);
  end_with(line, size_t(at - line));
}

std::string out_of_memory_line(const char* detail) {
  char line[sizeof g_command + 256];
  return std::string(line, format(line, line + sizeof line, detail));
}

}  // namespace korvane::app

// What the compiler calls to register the destructor of a thread_local object on its first use,
// in place of the C++ runtime's, which hands the call on to the C library as this does. Marks
// the registration, so that the abort() with which the C library meets a lack of memory there
// ends the process as running out of memory does (on_abort).
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object,
                                        void* dso) noexcept;

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso) noexcept {
  korvane::app::t_registering_destructor = true;
  const int result = __cxa_thread_atexit_impl(destructor, object, dso);
  korvane::app::t_registering_destructor = false;
  return result;
}

// C code linked into the executable (zstd, ICU, the grammars' scanners, and libgit2 through the
// allocator it is given) does not always check what malloc returns: zstd's dictionary code
// writes through the null it gets when memory runs out. Once the handlers are installed, a
// failed C allocation ends the process as operator new's does; before, it returns what the C
// library returned. An allocation of no bytes (realloc(p, 0) frees p) may return nothing.
extern "C" void* __wrap_malloc(size_t n) {
  return korvane::app::checked(__real_malloc(n), n > 0);
}

extern "C" void* __wrap_calloc(size_t count, size_t n) {
  return korvane::app::checked(__real_calloc(count, n), count > 0 && n > 0);
}

extern "C" void* __wrap_realloc(void* old, size_t n) {
  return korvane::app::checked(__real_realloc(old, n), n > 0);
}
