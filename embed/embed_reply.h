// The reply of an embeddings endpoint, read in one pass over its text: a batch of 32 vectors of
// 1024 numbers is about 400 KB, and only the vectors and their indices are kept, never a tree of
// every value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedder.h"
#include "types/result.h"

namespace korvane::embed {

// One item of the reply's "data" array, as its last "index" and "embedding" members left it.
struct ReplyItem {
  enum class Embedding { kMissing, kNumbers, kNotANumber };
  std::optional<uint64_t> index;  // set only by an unsigned integer
  Embedding embedding = Embedding::kMissing;
  Vector values;  // the numbers of an embedding array, as 32-bit floats
};

struct ReplyScan {
  bool has_data = false;  // the root is an object whose last "data" member is an array
  std::vector<ReplyItem> items;
};

// Reads the reply text; the error is the JSON parser's message when the text is not JSON.
Result<ReplyScan> scan_embed_reply(std::string_view text);

// The batch's vectors, unit length, in index order (ties in reply order), or the reply's fault.
Result<std::vector<Vector>> reply_vectors(ReplyScan scan, size_t batch_size, size_t dim);

}  // namespace korvane::embed
