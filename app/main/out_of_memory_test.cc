// Running out of memory ends the process with status 1 and the line "error: out of memory while
// running `korvane ...`", never with a signal: operator new's failure, a std::bad_alloc that
// leaves a worker thread, tree-sitter's allocator and the grammars' scanners, the C library's
// registration of a thread_local object's destructor. Each case runs in a child process (a death
// test). Where the sanitizer's allocator stands in for the system's (it reports a failure
// itself instead of returning nothing), the cases that need a real failed allocation skip; the
// handlers are then called as the allocators call them.
#include "app/main/out_of_memory.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <tree_sitter/api.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/test_process.h"

extern "C" {
// tree-sitter's allocator as it calls it (the runtime's private header declares these).
extern void* (*ts_current_malloc)(size_t);
// The Python grammar and its external scanner, which keeps a stack of indents that it restores
// from a saved state before it scans on.
const TSLanguage* tree_sitter_python(void);
void* tree_sitter_python_external_scanner_create(void);
void tree_sitter_python_external_scanner_deserialize(void* scanner, const char* state,
                                                     unsigned length);
}

namespace korvane::app {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

const std::vector<std::string> kArgs = {"index", "/src/repo", "--name", "r"};
// The whole of standard error.
const char* const kLine =
    "^error: out of memory while running `korvane index /src/repo --name r`\n$";

// Where the allocations that must fail go, so that none is left out as unused.
char* volatile g_sink = nullptr;

// Makes sure the stack has room for what a case calls once no memory is left: a stack that
// grows past what it has met before needs address space like any mapping.
[[gnu::noinline]] char grow_stack() {
  volatile char room[256 * 1024];
  room[0] = 1;
  return room[0];
}

// Leaves this process no memory to allocate: its address space may grow no further, and every
// free block of the C library's heap is taken (and kept: the process ends soon). What the
// program made before (a parser, a scanner, a thread) stays usable.
void use_up_memory() {
  (void)grow_stack();
  size_t mapped_kib = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
  }
  ASSERT_GT(mapped_kib, 0u);
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t(mapped_kib) << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
  for (size_t size = size_t(1) << 20; size >= 8; size = size > 1024 ? size / 2 : size - 8) {
    while (void* p = std::malloc(size)) g_sink = static_cast<char*>(p);
  }
}

// A thread_local object whose first use registers its destructor.
struct WithDestructor {
  ~WithDestructor() { g_sink = nullptr; }
};

void use_thread_local() {
  thread_local WithDestructor object;
  g_sink = reinterpret_cast<char*>(&object);
}

struct Case {
  std::string name;
  void (*fail)();
  const char* line;
  bool real;  // a real failed allocation, in an address space of 4 GiB
};

void run_case(const Case& c) {
  handle_out_of_memory(kArgs);
  if (c.real) {
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = rlim_t(4) << 30;
    ::setrlimit(RLIMIT_AS, &lim);
  }
  c.fail();
}

const char* const kTreeSitterLine =
    "^error: out of memory while running `korvane index /src/repo --name r`: tree-sitter could "
    "not allocate [0-9]+ bytes\n$";
// The C library says what failed on a line of its own first.
const char* const kDestructorLine =
    "\nerror: out of memory while running `korvane index /src/repo --name r`: the C library "
    "could not register a thread-local object's destructor\n$";

TEST(OutOfMemoryDeathTest, EveryAllocationFailureEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<Case> cases = {
      // The handlers, called as the allocators call them.
      {"operator new's handler", [] { std::get_new_handler()(); }, kLine, false},
      {"std::bad_alloc leaving a worker thread",
       [] { std::thread([] { throw std::bad_alloc(); }).join(); }, kLine, false},
      {"another exception leaving a thread",
       [] { std::thread([] { throw std::runtime_error("worker gave up"); }).join(); },
       "^error: unexpected failure: worker gave up\n$", false},
      // Real failed allocations.
      {"operator new", [] { g_sink = new char[size_t(1) << 40]; }, kLine, true},
      {"operator new on a worker thread",
       [] { std::thread([] { g_sink = new char[size_t(1) << 40]; }).join(); }, kLine, true},
      {"tree-sitter", [] { (void)ts_current_malloc(size_t(1) << 40); },
       "^error: out of memory while running `korvane index /src/repo --name r`: tree-sitter "
       "could not allocate 1099511627776 bytes\n$",
       true},
      // With no memory left at all. A grammar's scanner takes its state at the start of every
      // parse, and grows it as it restores a saved one.
      {"a grammar's scanner starting a parse",
       [] {
         TSParser* parser = ts_parser_new();
         ts_parser_set_language(parser, tree_sitter_python());
         use_up_memory();
         (void)ts_parser_parse_string(parser, nullptr, "x = 1\n", 6);
       },
       kTreeSitterLine, true},
      {"a grammar's scanner restoring its state",
       [] {
         void* scanner = tree_sitter_python_external_scanner_create();
         std::string state(1024, '\x04');  // not in a string, no delimiters, 511 indents
         state[0] = state[1] = 0;
         use_up_memory();
         tree_sitter_python_external_scanner_deserialize(scanner, state.data(), 1024);
       },
       kTreeSitterLine, true},
      {"a thread_local object's destructor",
       [] {
         use_up_memory();
         use_thread_local();
       },
       kDestructorLine, true},
      {"a thread_local object's destructor on a worker thread",
       [] {
         static std::atomic<bool> go{false};
         std::thread worker([] {
           while (!go.load()) sched_yield();
           use_thread_local();
         });
         use_up_memory();
         go.store(true);
         worker.join();
       },
       kDestructorLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real && kSanitizedAllocator) continue;  // its allocator reports failures itself
    EXPECT_EXIT(run_case(c), ::testing::ExitedWithCode(1), c.line);
  }
}

TEST(OutOfMemory, LineNamesTheCommandWithinItsRoom) {
  handle_out_of_memory(kArgs);
  EXPECT_EQ(out_of_memory_line(), "out of memory while running `korvane index /src/repo --name r`");
  EXPECT_EQ(out_of_memory_line("tree-sitter could not allocate 96 bytes"),
            "out of memory while running `korvane index /src/repo --name r`: tree-sitter could "
            "not allocate 96 bytes");
  const std::string long_arg(2000, 'x');
  handle_out_of_memory(std::vector<std::string>{"search", long_arg});
  EXPECT_EQ(out_of_memory_line(), "out of memory while running `korvane search ...`");
  // This process goes on with the handlers it had.
  std::set_new_handler(nullptr);
  std::set_terminate(nullptr);
  ts_set_allocator(nullptr, nullptr, nullptr, nullptr);
  std::signal(SIGABRT, SIG_DFL);
}

}  // namespace
}  // namespace korvane::app
