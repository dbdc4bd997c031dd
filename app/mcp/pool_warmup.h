// The first large allocations of a thread grow its malloc arena, and every new page of it is a
// fault when first written. The data-parallel pool's threads decompress the documents of a
// call's hits (semantic_search, find_symbol); in a fresh server each of them would pay those
// faults during the first such call. The request thread warms its own arena in an idle step; this
// warms the pool's (from a thread of the server's, McpServer::prewarm_pool).
#pragma once

#include <cstddef>
#include <functional>

namespace korvane::mcp {

// What each thread writes once: enough for the documents of one call's hits.
inline constexpr size_t kPoolHeapBytes = 1u << 20;

// Runs one data-parallel loop whose pieces each run `warm`, then write and free kPoolHeapBytes,
// on every thread of the loop (the caller's included) that has not run them before in this
// process; a thread that has returns at once. Which pool threads join a loop is not known
// beforehand: the caller asks again while the result is below parallel::max_concurrency().
// Returns how many threads have been warmed so far in this process. Changes nothing that a
// call can observe.
size_t warm_pool_threads(const std::function<void()>& warm);

// Writes and frees kPoolHeapBytes on the calling thread, as warm_pool_threads does on each thread
// of its loop (and with the same effect: not again on this thread, in either). Not counted among
// the pool's threads.
void warm_thread_heap();

}  // namespace korvane::mcp
