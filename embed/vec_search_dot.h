// Dot products of several int8 rows with one query at a time, for the exact rescore of the
// sign-bit prefilter's candidates. Each row's sum has the shape of dot_i8_f32 (component i into
// partial sum i mod 16, products rounded before they are added, the same fold), so every result
// is bit-identical to dot_i8_f32 of that row. One row's 128 dependent additions bound its time;
// the rows summed side by side overlap theirs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::embed {

// Rows dot_i8_f32_rows sums side by side.
inline constexpr size_t kDotRowsAtOnce = 4;

// out[r] = dot_i8_f32(rows[r], q, n) for r < count (count at most kDotRowsAtOnce).
void dot_i8_f32_rows(const int8_t* const* rows, size_t count, const float* q, size_t n, float* out);

}  // namespace korvane::embed
