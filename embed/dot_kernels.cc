/*
 * Implements the dot-product and Hamming kernels and chooses, once per process, which
 * implementation each public entry point calls. pick starts from the portable scalar functions. On
 * x86-64 only, it swaps in POPCNT Hamming functions, then AVX2 dot products, and finally AVX-512
 * Hamming functions when all three AVX-512 features are present. kernels caches that choice in a
 * function-local static, so each public wrapper costs one indirect call. The AVX2 dot kernels keep
 * sixteen lane sums in two registers, lanes 0..7 and 8..15. That reproduces the scalar
 * sixteen-accumulator shape, so every path shares the same tail handling and fold16.
 */
#include "embed/dot_kernels.h"

#include <cstring>

#include "core/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvane::embed {
namespace {

// Overwrites acc while folding. The order of the additions must stay exactly this, or the scalar
// and vector paths would round differently.
inline float fold16(float* acc) {
  for (int w = 8; w >= 1; w /= 2) {
    for (int j = 0; j < w; ++j) acc[j] = acc[j] + acc[j + w];
  }
  return acc[0];
}

#if defined(__x86_64__)
// acc lanes 0..7 in lo, 8..15 in hi; the tail and the fold are done as in the scalar path.
__attribute__((target("avx2"))) float dot_f32_avx2(const float* a, const float* b, size_t n) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  size_t i = 0;
  // Each step adds 16 products: a[i..i+7] into lo and a[i+8..i+15] into hi.
  for (; i + 16 <= n; i += 16) {
    // A separate multiply and add round each product before the sum, the same as the scalar loop
    // does.
    lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  alignas(32) float acc[16];
  _mm256_store_ps(acc, lo);
  _mm256_store_ps(acc + 8, hi);
  // The fewer than 16 leftover components go into lanes 0 upward. For example, n = 20 adds
  // components 16..19 into lanes 0..3, as the scalar tail does.
  for (size_t j = 0; i < n; ++i, ++j) acc[j] = acc[j] + a[i] * b[i];
  return fold16(acc);
}

__attribute__((target("avx2"))) float dot_i8_f32_avx2(const int8_t* c, const float* q, size_t n) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    // _mm256_cvtepi8_epi32 widens only the low 8 bytes, so shifting right by 8 bytes brings codes
    // 8..15 into place for the second half.
    __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
    lo = _mm256_add_ps(lo, _mm256_mul_ps(f0, _mm256_loadu_ps(q + i)));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(f1, _mm256_loadu_ps(q + i + 8)));
  }
  alignas(32) float acc[16];
  _mm256_store_ps(acc, lo);
  _mm256_store_ps(acc + 8, hi);
  for (size_t j = 0; i < n; ++i, ++j) acc[j] = acc[j] + float(c[i]) * q[i];
  return fold16(acc);
}

__attribute__((target("popcnt"))) uint32_t hamming_popcnt(const uint8_t* a, const uint8_t* b,
                                                          size_t n) {
  uint64_t d = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    // memcpy loads 8 unaligned bytes at a time for the 64-bit population count.
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d += uint64_t(_mm_popcnt_u64(x ^ y));
  }
  // Bytes beyond the last full 8-byte word are counted one at a time.
  for (; i < n; ++i) d += uint64_t(__builtin_popcount(unsigned(a[i] ^ b[i])));
  // The 64-bit count is truncated to 32 bits on return.
  return uint32_t(d);
}

__attribute__((target("popcnt"))) void hamming_rows_popcnt(const uint8_t* rows, size_t stride,
                                                           const uint8_t* q, size_t count,
                                                           uint32_t* out) {
  for (size_t r = 0; r < count; ++r) out[r] = hamming_popcnt(rows + r * stride, q, stride);
}

__attribute__((target("popcnt"))) void hamming_rows_masked_popcnt(const uint8_t* rows,
                                                                  size_t stride, const uint8_t* q,
                                                                  const uint8_t* mask, size_t count,
                                                                  uint32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* a = rows + r * stride;
    uint64_t d = 0;
    size_t i = 0;
    for (; i + 8 <= stride; i += 8) {
      uint64_t x, y, m;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, q + i, 8);
      std::memcpy(&m, mask + i, 8);
      // The mask is applied before counting, so only bits set in mask can add to the distance.
      d += uint64_t(_mm_popcnt_u64((x ^ y) & m));
    }
    for (; i < stride; ++i) d += uint64_t(__builtin_popcount(unsigned((a[i] ^ q[i]) & mask[i])));
    out[r] = uint32_t(d);
  }
}

// 64 bytes per step; the tail goes through a masked load, which reads no byte outside the mask.
__attribute__((target("avx512f,avx512bw,avx512vpopcntdq"))) uint32_t hamming_avx512(
    const uint8_t* a, const uint8_t* b, size_t n) {
  __m512i acc = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
  }
  if (i < n) {
    // Sets the low n − i bits. Here n − i is 1..63, so the shift never reaches 64. Bytes outside
    // the mask load as zero in both inputs and add no bits.
    __mmask64 m = (uint64_t(1) << (n - i)) - 1;
    __m512i x =
        _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, b + i));
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, acc);
  uint64_t d = 0;
  // Sums the eight 64-bit lane counts.
  for (uint64_t l : lanes) d += l;
  return uint32_t(d);
}

__attribute__((target("avx512f,avx512bw,avx512vpopcntdq"))) void hamming_rows_avx512(
    const uint8_t* rows, size_t stride, const uint8_t* q, size_t count, uint32_t* out) {
  for (size_t r = 0; r < count; ++r) out[r] = hamming_avx512(rows + r * stride, q, stride);
}

// hamming_avx512 with every byte of the difference masked.
__attribute__((target("avx512f,avx512bw,avx512vpopcntdq"))) void hamming_rows_masked_avx512(
    const uint8_t* rows, size_t stride, const uint8_t* q, const uint8_t* mask, size_t count,
    uint32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* a = rows + r * stride;
    __m512i acc = _mm512_setzero_si512();
    size_t i = 0;
    for (; i + 64 <= stride; i += 64) {
      __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(q + i));
      x = _mm512_and_si512(x, _mm512_loadu_si512(mask + i));
      acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    if (i < stride) {
      // Same tail mask as hamming_avx512, with stride in place of n.
      __mmask64 m = (uint64_t(1) << (stride - i)) - 1;
      __m512i x =
          _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + i), _mm512_maskz_loadu_epi8(m, q + i));
      // The mask bytes go through the same masked load, so no byte past stride is read from mask
      // either.
      x = _mm512_and_si512(x, _mm512_maskz_loadu_epi8(m, mask + i));
      acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, acc);
    uint64_t d = 0;
    for (uint64_t l : lanes) d += l;
    out[r] = uint32_t(d);
  }
}
#endif

// One function pointer per public entry point, each defaulting to its scalar path, plus the name
// that dot_kernel_name reports.
struct Kernels {
  float (*dot)(const float*, const float*, size_t) = dot_f32_scalar;
  float (*dot_i8)(const int8_t*, const float*, size_t) = dot_i8_f32_scalar;
  uint32_t (*ham)(const uint8_t*, const uint8_t*, size_t) = hamming_scalar;
  void (*ham_rows)(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t*) = hamming_rows_scalar;
  void (*ham_rows_masked)(const uint8_t*, size_t, const uint8_t*, const uint8_t*, size_t,
                          uint32_t*) = hamming_rows_masked_scalar;
  const char* name = "scalar";
};

// The AVX-512 check comes after the POPCNT one, so when both apply its Hamming functions replace
// the POPCNT ones. The name then depends on whether AVX2 already took over the dot products;
// POPCNT alone leaves the name unchanged.
Kernels pick() {
  Kernels k;
#if defined(__x86_64__)
  if (cpu::has_popcnt()) {
    k.ham = hamming_popcnt;
    k.ham_rows = hamming_rows_popcnt;
    k.ham_rows_masked = hamming_rows_masked_popcnt;
  }
  if (cpu::has_avx2()) {
    k.dot = dot_f32_avx2;
    k.dot_i8 = dot_i8_f32_avx2;
    k.name = "avx2";
  }
  if (cpu::has_avx512f() && cpu::has_avx512bw() && cpu::has_avx512vpopcntdq()) {
    k.ham = hamming_avx512;
    k.ham_rows = hamming_rows_avx512;
    k.ham_rows_masked = hamming_rows_masked_avx512;
    k.name = k.dot == dot_f32_avx2 ? "avx2+avx512popcnt" : "scalar+avx512popcnt";
  }
#endif
  return k;
}

const Kernels& kernels() {
  // A function-local static is initialised once, even with concurrent first calls, so pick runs
  // one time per process.
  static const Kernels k = pick();
  return k;
}

}  // namespace

// Product j of each 16-wide block goes to acc[j]. This is the shape the AVX2 kernels reproduce
// through their lo and hi registers.
float dot_f32_scalar(const float* a, const float* b, size_t n) {
  float acc[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) acc[j] = acc[j] + a[i + j] * b[i + j];
  }
  // The tail fills acc from lane 0, matching the vector tail loops.
  for (size_t j = 0; i < n; ++i, ++j) acc[j] = acc[j] + a[i] * b[i];
  return fold16(acc);
}

float dot_i8_f32_scalar(const int8_t* c, const float* q, size_t n) {
  float acc[16] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) acc[j] = acc[j] + float(c[i + j]) * q[i + j];
  }
  for (size_t j = 0; i < n; ++i, ++j) acc[j] = acc[j] + float(c[i]) * q[i];
  return fold16(acc);
}

// Counts whole 64-bit words with __builtin_popcountll, then the remaining bytes one at a time.
uint32_t hamming_scalar(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t d = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d += uint64_t(__builtin_popcountll(x ^ y));
  }
  for (; i < n; ++i) d += uint64_t(__builtin_popcount(unsigned(a[i] ^ b[i])));
  return uint32_t(d);
}

void hamming_rows_scalar(const uint8_t* rows, size_t stride, const uint8_t* q, size_t count,
                         uint32_t* out) {
  for (size_t r = 0; r < count; ++r) out[r] = hamming_scalar(rows + r * stride, q, stride);
}

// Works byte by byte, masking each xor before counting it.
void hamming_rows_masked_scalar(const uint8_t* rows, size_t stride, const uint8_t* q,
                                const uint8_t* mask, size_t count, uint32_t* out) {
  for (size_t r = 0; r < count; ++r) {
    const uint8_t* a = rows + r * stride;
    uint32_t d = 0;
    for (size_t i = 0; i < stride; ++i)
      d += uint32_t(__builtin_popcount(unsigned((a[i] ^ q[i]) & mask[i])));
    out[r] = d;
  }
}

// The public wrappers forward to the cached choice; all share one Kernels, fixed at the first
// call.
float dot_f32(const float* a, const float* b, size_t n) { return kernels().dot(a, b, n); }
float dot_i8_f32(const int8_t* c, const float* q, size_t n) { return kernels().dot_i8(c, q, n); }
uint32_t hamming(const uint8_t* a, const uint8_t* b, size_t n) { return kernels().ham(a, b, n); }
void hamming_rows(const uint8_t* rows, size_t stride, const uint8_t* q, size_t count,
                  uint32_t* out) {
  kernels().ham_rows(rows, stride, q, count, out);
}
void hamming_rows_masked(const uint8_t* rows, size_t stride, const uint8_t* q, const uint8_t* mask,
                         size_t count, uint32_t* out) {
  kernels().ham_rows_masked(rows, stride, q, mask, count, out);
}
const char* dot_kernel_name() { return kernels().name; }

}  // namespace korvane::embed
