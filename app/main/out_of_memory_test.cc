// Running out of memory ends the process with status 1 and the line "error: out of memory while
// running `korvane ...`", never with a signal: operator new's failure, a std::bad_alloc that
// leaves a worker thread, tree-sitter's allocator. Each case runs in a child process (a death
// test). Where the sanitizer's allocator stands in for the system's (it reports a failure
// itself instead of returning nothing), the cases that need a real failed allocation skip; the
// handlers are then called as the allocators call them.
#include "app/main/out_of_memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tree_sitter/api.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/test_process.h"

extern "C" {
// tree-sitter's allocator as it calls it (the runtime's private header declares these).
extern void* (*ts_current_malloc)(size_t);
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
}

}  // namespace
}  // namespace korvane::app
