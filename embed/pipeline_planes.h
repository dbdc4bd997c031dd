// A data folder's two semantic planes, `<data>/vec` and `<data>/bm25`, as the pipeline writes
// them: whether a model has any, publishing a new aligned segment pair, and clearing a model.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embed/plane_publication.h"
#include "embed/vec_index.h"
#include "types/result.h"

namespace korvane::embed::pipeline {

std::string vec_dir(const std::string& data_dir);
std::string bm25_dir(const std::string& data_dir);

// The vector segment in `<data>/vec` a BM25 segment is aligned with (the inverse of
// bm25::aligned_path).
std::string vector_twin_path(const std::string& data_dir, const std::string& bm25_path);

// Whether the model has at least one vector segment.
bool plane_exists(const std::string& data_dir, std::string_view model);

// Writes a new pair under fresh aligned delta names: the record of `intent` (plane_publication.h),
// the vector segment, then its BM25 twin through `write_bm25(path)`. When the twin cannot be
// written the new vector segment and the record are removed again before the error is returned,
// so the planes never fall out of step. Gives the two paths; the caller then carries out the
// intent with finish_publication. The caller holds the plane-writer lock. `stored` as
// VecIndex::create_segment takes it.
Result<std::pair<std::string, std::string>> publish_pair(
    const std::string& data_dir, std::string_view model, size_t dim,
    std::vector<std::pair<VecRowMeta, std::vector<float>>> rows,
    const std::function<Status(const std::string&)>& write_bm25, const PairIntent& intent,
    std::vector<std::optional<StoredRow>> stored = {});

// The same for a pair whose names are already chosen (`vec_path`, a fresh delta name, and its
// aligned twin `bm25_path`): the record, the vector segment through `write_vec(vec_path)`, then the
// twin; on failure both and the record are removed again.
Status publish_pair_at(const std::string& data_dir, const std::string& vec_path,
                       const std::string& bm25_path,
                       const std::function<Status(const std::string&)>& write_vec,
                       const std::function<Status(const std::string&)>& write_bm25,
                       const PairIntent& intent);

// Removes (or parks) every segment of the model in both planes with its side file, under the
// plane-writer lock; removal failures are dropped. Fails only when the lock cannot be had.
Status clear_segments(const std::string& data_dir, std::string_view model);

}  // namespace korvane::embed::pipeline
