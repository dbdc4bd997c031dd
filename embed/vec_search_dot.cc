#include "embed/vec_search_dot.h"

#include "core/cpu_features.h"
#include "embed/dot_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvane::embed {
namespace {

constexpr size_t kLineBytes = 64;

// Every cache line of the `ahead` rows, fetched at once (the paths that sum one row at a time).
void fetch_rows(const int8_t* const* ahead, size_t n) {
  if (ahead == nullptr) return;
  for (size_t r = 0; r < kDotRowsAtOnce; ++r) {
    for (size_t at = 0; at < n; at += kLineBytes) __builtin_prefetch(ahead[r] + at);
  }
}

#if defined(__x86_64__)
// The zero-masked conversions: the plain ones read an undefined register that GCC 12 warns of.
__attribute__((target("avx512f"), always_inline)) inline __m512 codes16(const int8_t* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, bytes));
}

// A 16-lane register holds the 16 partial sums; the tail and the fold are those of dot_i8_f32.
// With `ahead`, each step whose offset starts a cache line fetches that line of the four rows
// ahead; the steps are those of the sums without it.
template <bool kAheadToo>
__attribute__((target("avx512f"))) void dot_i8_f32_rows4_avx512(const int8_t* const* rows,
                                                                const int8_t* const* ahead,
                                                                const float* q, size_t n,
                                                                float* out) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
         a3 = _mm512_setzero_ps();
  const int8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if constexpr (kAheadToo) {
      if (i % kLineBytes == 0) {
        for (size_t r = 0; r < kDotRowsAtOnce; ++r) __builtin_prefetch(ahead[r] + i);
      }
    }
    const __m512 x = _mm512_loadu_ps(q + i);
    a0 = _mm512_add_ps(a0, _mm512_mul_ps(codes16(r0 + i), x));
    a1 = _mm512_add_ps(a1, _mm512_mul_ps(codes16(r1 + i), x));
    a2 = _mm512_add_ps(a2, _mm512_mul_ps(codes16(r2 + i), x));
    a3 = _mm512_add_ps(a3, _mm512_mul_ps(codes16(r3 + i), x));
  }
  alignas(64) float acc[kDotRowsAtOnce][16];
  _mm512_store_ps(acc[0], a0);
  _mm512_store_ps(acc[1], a1);
  _mm512_store_ps(acc[2], a2);
  _mm512_store_ps(acc[3], a3);
  for (size_t r = 0; r < kDotRowsAtOnce; ++r) {
    float* s = acc[r];
    for (size_t at = i, j = 0; at < n; ++at, ++j) s[j] = s[j] + float(rows[r][at]) * q[at];
    for (int w = 8; w >= 1; w /= 2) {
      for (int j = 0; j < w; ++j) s[j] = s[j] + s[j + w];
    }
    out[r] = s[0];
  }
}
#endif

using Rows4 = void (*)(const int8_t* const*, const int8_t* const*, const float*, size_t, float*);

struct Rows4Paths {
  Rows4 plain = nullptr;
  Rows4 ahead = nullptr;
};

Rows4Paths pick_rows4() {
  Rows4Paths p;
#if defined(__x86_64__)
  if (cpu::has_avx512f()) {
    p.plain = dot_i8_f32_rows4_avx512<false>;
    p.ahead = dot_i8_f32_rows4_avx512<true>;
  }
#endif
  return p;
}

}  // namespace

void dot_i8_f32_rows(const int8_t* const* rows, size_t count, const float* q, size_t n, float* out,
                     const int8_t* const* ahead) {
  static const Rows4Paths rows4 = pick_rows4();
  if (count == kDotRowsAtOnce && rows4.plain != nullptr) {
    (ahead != nullptr ? rows4.ahead : rows4.plain)(rows, ahead, q, n, out);
    return;
  }
  fetch_rows(ahead, n);
  for (size_t r = 0; r < count; ++r) out[r] = dot_i8_f32(rows[r], q, n);
}

}  // namespace korvane::embed
