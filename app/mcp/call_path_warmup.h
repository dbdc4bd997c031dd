// What a server's first tool call pays once and later calls do not, beyond its tool's own work:
// faults on pages of the request thread's stack that no earlier step went as deep into (a state
// file read through a 64 KiB buffer, say), and on pages of code that stayed the executable file's
// (those outside the part moved onto huge pages at start). Each fault is a trap, on a virtual
// machine one to the host. The idle steps pay them on the request thread ahead of the first call.
#pragma once

#include <cstddef>

namespace korvane::mcp {

// Stack the idle step touches below its own frame: a few times the deepest a call goes.
inline constexpr size_t kWarmStackBytes = 256u << 10;

// Writes one byte of every page of `bytes` of the calling thread's stack below the caller's
// frame, so that those pages are the thread's from then on (a stack does not shrink). `bytes`
// must leave room within the thread's stack limit.
void fault_in_stack(size_t bytes);

// Puts every page of the executable's code segments in the page tables, in one call per
// segment where the kernel can; pages already there (those on huge pages) cost nothing.
// Returns the bytes of code covered (0 when the segments cannot be found).
size_t map_code_pages();

}  // namespace korvane::mcp
