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

// out[r] = dot_i8_f32(rows[r], q, n) for r < count (count at most kDotRowsAtOnce). `ahead`, when
// not null, names kDotRowsAtOnce rows of n bytes that the next call sums: their cache lines are
// fetched while these rows are summed, a few per step. The candidates of a rescore lie far apart,
// so a row's lines are otherwise waited for one after another once a pause or another question
// has left them out of the caches. Only reads ahead; the sums are the same either way.
void dot_i8_f32_rows(const int8_t* const* rows, size_t count, const float* q, size_t n, float* out,
                     const int8_t* const* ahead = nullptr);

}  // namespace korvane::embed
