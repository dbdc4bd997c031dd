/*
 * Answers the six queries of cpu_features.h in one of three ways chosen when compiling. On x86-64
 * with the C library's <sys/platform/x86.h>, CPU_FEATURE_ACTIVE reads the table the library filled
 * at start-up. On other x86-64 builds, the compiler's __builtin_cpu_supports answers. On any other
 * architecture every query returns false.
 */
#include "core/cpu_features.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KORVANE_LIBC_CPU_FEATURES 1
#endif
#endif

namespace korvane::cpu {

#if defined(KORVANE_LIBC_CPU_FEATURES)
bool has_popcnt() { return CPU_FEATURE_ACTIVE(POPCNT); }
bool has_sse42() { return CPU_FEATURE_ACTIVE(SSE4_2); }
bool has_avx2() { return CPU_FEATURE_ACTIVE(AVX2); }
bool has_avx512f() { return CPU_FEATURE_ACTIVE(AVX512F); }
bool has_avx512bw() { return CPU_FEATURE_ACTIVE(AVX512BW); }
bool has_avx512vpopcntdq() { return CPU_FEATURE_ACTIVE(AVX512_VPOPCNTDQ); }
#elif defined(__x86_64__)
// A C library without the table: the compiler's test.
bool has_popcnt() { return __builtin_cpu_supports("popcnt"); }
bool has_sse42() { return __builtin_cpu_supports("sse4.2"); }
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512f() { return __builtin_cpu_supports("avx512f"); }
bool has_avx512bw() { return __builtin_cpu_supports("avx512bw"); }
bool has_avx512vpopcntdq() { return __builtin_cpu_supports("avx512vpopcntdq"); }
#else
// Not x86-64: every answer is false, so a caller picking a kernel never chooses one of these
// extensions.
bool has_popcnt() { return false; }
bool has_sse42() { return false; }
bool has_avx2() { return false; }
bool has_avx512f() { return false; }
bool has_avx512bw() { return false; }
bool has_avx512vpopcntdq() { return false; }
#endif

}  // namespace korvane::cpu
