#include "core/cpu_features.h"

#include <gtest/gtest.h>

namespace korvane::cpu {
namespace {

// Each answer is the compiler's own test of the same extension on this machine: a kernel is picked
// as before.
TEST(CpuFeatures, AgreeWithTheCompilersTest) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  struct Case {
    const char* name;
    bool ours;
    bool compilers;
  } cases[] = {
      {"popcnt", has_popcnt(), bool(__builtin_cpu_supports("popcnt"))},
      {"sse4.2", has_sse42(), bool(__builtin_cpu_supports("sse4.2"))},
      {"avx2", has_avx2(), bool(__builtin_cpu_supports("avx2"))},
      {"avx512f", has_avx512f(), bool(__builtin_cpu_supports("avx512f"))},
      {"avx512bw", has_avx512bw(), bool(__builtin_cpu_supports("avx512bw"))},
      {"avx512vpopcntdq", has_avx512vpopcntdq(), bool(__builtin_cpu_supports("avx512vpopcntdq"))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ours, c.compilers) << c.name;
#else
  EXPECT_FALSE(has_avx2());
#endif
}

}  // namespace
}  // namespace korvane::cpu
