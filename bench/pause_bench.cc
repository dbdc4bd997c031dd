// What a pause alone costs this machine, apart from korvane: the same small pieces of work a
// server's call is made of, timed right after they last ran and after the thread slept for a
// while, as a server sleeps between an agent's calls. On a virtual machine the second is often
// several times the first; that share of a call after a pause is the machine's, not the code's.
//
//   build/release/bench/pause_bench [--benchmark_filter=...]
//
// Each case is timed by hand around the work alone; argument 0 is the pause in milliseconds.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` once untimed, then each iteration sleeps for the pause and times `work` alone.
template <typename F>
void after_pause(benchmark::State& state, F&& work) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  work();
  for (auto _ : state) {
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    work();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

// Twenty stat calls on the paths of a data directory's kind: system calls that walk paths.
void BM_StatCalls(benchmark::State& state) {
  const std::vector<std::string> paths = {"/usr/include/stdio.h", "/usr/include/linux/fs.h",
                                          "/usr/include/c++", "/tmp", "/usr/lib"};
  after_pause(state, [&] {
    struct stat st;
    for (int i = 0; i < 4; ++i) {
      for (const std::string& p : paths) benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
  });
}

// 3,200 rows of 2 KiB read whole, at random places of 64 MiB held on huge pages where allowed:
// the memory a semantic search's rescoring reads.
void BM_RandomRows(benchmark::State& state) {
  constexpr size_t kBytes = size_t(64) << 20, kRow = 2048, kRows = 3200;
  void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  (void)::madvise(mem, kBytes, MADV_HUGEPAGE);
  auto* bytes = static_cast<uint8_t*>(mem);
  std::memset(bytes, 1, kBytes);
  std::mt19937_64 rng(7);
  std::vector<size_t> rows(kRows);
  for (size_t& r : rows) r = (rng() % (kBytes / kRow)) * kRow;
  after_pause(state, [&] {
    uint64_t sum = 0;
    for (size_t r : rows) {
      for (size_t at = 0; at < kRow; at += 64) sum += bytes[r + at];
    }
    benchmark::DoNotOptimize(sum);
  });
  ::munmap(mem, kBytes);
}

// The first touch of 200 fresh 4 KiB pages: page faults.
void BM_PageFaults(benchmark::State& state) {
  constexpr size_t kPages = 200;
  const auto pause = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    void* mem = ::mmap(nullptr, kPages * 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    (void)::madvise(mem, kPages * 4096, MADV_NOHUGEPAGE);
    std::this_thread::sleep_for(pause);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kPages; ++i) static_cast<volatile uint8_t*>(mem)[i * 4096] = 1;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    ::munmap(mem, kPages * 4096);
  }
}

}  // namespace

BENCHMARK(BM_StatCalls)->Arg(0)->Arg(3000)->Iterations(8)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RandomRows)->Arg(0)->Arg(3000)->Iterations(8)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFaults)->Arg(0)->Arg(3000)->Iterations(8)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
