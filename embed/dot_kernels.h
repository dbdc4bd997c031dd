// The hot loops of the vector search: dot products and sign-bit Hamming distances.
//
// Dot products are summed in one fixed shape on every CPU path: component i goes to partial sum
// i mod 16, every product rounded to f32 before it is added (no fused multiply-add), and the 16
// partial sums are folded pairwise (0+8, 1+9, ... then 0+4, ... then 0+2, then 0+1). The scalar
// and the vector paths therefore give bit-identical results; the vector path is chosen once at
// run time from the CPU's features.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::embed {

float dot_f32(const float* a, const float* b, size_t n);
// Σ code[i] × q[i], each code converted to f32.
float dot_i8_f32(const int8_t* codes, const float* q, size_t n);
// Bits that differ between two sign blocks of n bytes.
uint32_t hamming(const uint8_t* a, const uint8_t* b, size_t n);
// hamming(rows + r × stride, q, stride) into out[r] for each of `count` consecutive rows.
void hamming_rows(const uint8_t* rows, size_t stride, const uint8_t* q, size_t count,
                  uint32_t* out);
// hamming_rows counting only the bits set in `mask` (stride bytes): popcount((row ^ q) & mask).
void hamming_rows_masked(const uint8_t* rows, size_t stride, const uint8_t* q, const uint8_t* mask,
                         size_t count, uint32_t* out);

// The portable paths, for tests that compare them with the dispatched ones.
float dot_f32_scalar(const float* a, const float* b, size_t n);
float dot_i8_f32_scalar(const int8_t* codes, const float* q, size_t n);
uint32_t hamming_scalar(const uint8_t* a, const uint8_t* b, size_t n);
void hamming_rows_scalar(const uint8_t* rows, size_t stride, const uint8_t* q, size_t count,
                         uint32_t* out);
void hamming_rows_masked_scalar(const uint8_t* rows, size_t stride, const uint8_t* q,
                                const uint8_t* mask, size_t count, uint32_t* out);

// The name of the path in use ("avx2", "scalar"; "+avx512popcnt" when the Hamming distances use
// AVX-512's 64-bit population count).
const char* dot_kernel_name();

}  // namespace korvane::embed
