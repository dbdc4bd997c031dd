#include "ingest/stat_many.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace korvane::ingest {
namespace {

// Paths one thread claims at a time, and the fewest that make a thread of their own worth its
// start.
constexpr size_t kBlock = 32;
constexpr size_t kPathsPerThread = 128;

}  // namespace

std::vector<LstatResult> lstat_many(const std::vector<std::string>& paths, unsigned threads) {
  std::vector<LstatResult> out(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t begin = next.fetch_add(kBlock, std::memory_order_relaxed);
      if (begin >= paths.size()) return;
      const size_t end = std::min(paths.size(), begin + kBlock);
      for (size_t i = begin; i < end; ++i) {
        out[i].ok = ::lstat(paths[i].c_str(), &out[i].st) == 0;
      }
    }
  };
  const size_t wanted = std::min<size_t>(threads, paths.size() / kPathsPerThread);
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < wanted; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return out;
}

}  // namespace korvane::ingest
