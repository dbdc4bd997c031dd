// Running out of memory ends the process as any failed command ends: one line "error: out of
// memory while running `korvane ...`" on standard error and status 1, never a signal or an abort,
// whichever thread and whichever allocator met it (operator new, tree-sitter's allocator, which
// the grammars' scanners use too, an uncaught std::bad_alloc, the C library's registration of a
// thread_local object's destructor, which otherwise aborts). What the run left behind (a temporary
// shard file, a lock file of a process that is gone) is what a killed run leaves, and the next run
// mends it the same way.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace korvane::app {

// Installs the handlers (operator new's, std::terminate's, tree-sitter's allocator, SIGABRT's
// while no other is installed: it passes on every abort but that of a failed registration) and
// remembers the command line the message names. Once, at start-up, before any thread starts.
void handle_out_of_memory(std::span<const std::string> args);

// Writes the message ("error: out of memory while running `korvane ...`", then `detail` when
// given) and ends the process with status 1. Safe to call from any thread, with no memory to
// spare: it allocates nothing; a second caller waits for the first to end the process.
[[noreturn]] void out_of_memory(const char* detail = nullptr);

// The line out_of_memory() writes for `detail`, without its ending (tests).
std::string out_of_memory_line(const char* detail = nullptr);

}  // namespace korvane::app
