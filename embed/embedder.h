// The two interfaces between the semantic side of korvane and whatever produces vectors and rerank
// scores. An `Embedder` turns texts into fixed-length f32 vectors (and, when it learns, takes texts
// to learn from, saves what it learned and proposes query expansions); a `Reranker` reorders
// candidate documents for a query. Both are built once by the selection in app/ and shared through
// `std::shared_ptr` by the query engine, the servers and the embedding pipeline.
//
// Every operation is const and must be safe to call from many threads at once: implementations
// are immutable after construction or guard their state with their own locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace korvane::embed {

// `dim()` floats of unit Euclidean length, or all zeros when a text gives nothing to measure.
using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // 1. The id under which everything derived from this embedder is stored ("hash-v1",
  // "rindex-v2", "http:<model>"); constant for the embedder's life. Paths built from it go
  // through `model_file_id` (embed/model_file_id.h).
  virtual const std::string& model_id() const = 0;
  // 2. The length of every vector.
  virtual size_t dim() const = 0;
  // 3. One vector per text, in the order given; an empty list gives an empty list.
  virtual Result<std::vector<Vector>> embed(std::span<const std::string> texts) const = 0;
  // 4. Texts to learn from. Default: success without effect.
  virtual Status observe(std::span<const std::string> texts) const;
  // 5. Makes what is held in memory durable at the end of a batch of work. Default: no effect.
  virtual Status flush() const;
  // 6. Whether a background save should start now. Default: false.
  virtual bool save_due() const;
  // 7. Saves learned state now. Default: success without effect.
  virtual Status persist() const;
  // 8. Whether recomputing a vector costs about as much as looking it up; the embedding cache then
  // keeps only the hashes of embedded texts. Default: false.
  virtual bool recompute_is_cheap() const;
  // 9. The text to embed in place of a query. Never fails. Default: the query unchanged.
  virtual std::string expand_query(std::string_view query) const;
  // 10. How many texts the embedder learned from over its life. Default: absent (not 0).
  virtual std::optional<uint64_t> texts_seen() const;
  // 11. Whether `observe` learns from the texts; when not, a caller need not gather them.
  // Default: false.
  virtual bool learns() const;
  // 12. One observation given in parts, in order: the parts learned as `observe` would learn
  // their concatenation, the observation ending with the part marked `last`. Default: `observe`
  // of each part (exact for an embedder whose observation is per text).
  virtual Status observe_part(std::span<const std::string> texts, bool last) const;
  // 13. Whether the next observation may be announced first by `count_part`, which lets the
  // embedder learn it in less memory. Default: false.
  virtual bool counts_ahead() const;
  // 14. The texts of the next observation, in parts and in order, given before it: that
  // observation (through `observe_part`) must then be of exactly these texts. Learns nothing.
  // Default: success without effect.
  virtual Status count_part(std::span<const std::string> texts) const;
  // 15. Whether the embedder publishes the embedding cache's seen-list together with what it
  // learned: a run then hands it the keys of the texts it embedded (`hold_learned`) in place of
  // putting them in the cache, and the save that makes their learning durable appends them, so
  // that a run stopped at any step leaves the two in step. Default: false.
  virtual bool keeps_seen_list() const;
  // 16. Keys held for the next save (`keeps_seen_list`). Default: no effect.
  virtual void hold_learned(std::span<const std::array<uint8_t, 16>> keys) const;
  // 17. Whether a key is held for the next save. Default: false.
  virtual bool holds_learned(const std::array<uint8_t, 16>& key) const;
  // 18. Before a run reads the seen-list (`keeps_seen_list`): brings it in step with the model on
  // disk, or fails naming what disagrees and the fix. Default: success without effect.
  virtual Status settle_seen_list() const;
  // 19. Whether vectors this model stored earlier (a caller found some) may be compared with the
  // vectors it gives now: fails when what they were made from is gone (a learning embedder's model
  // file missing or empty), naming the file and the command that mends it. Default: success.
  virtual Status check_stored_vectors() const;
  // 20. `flush` before the rows embedded since are published: a run that publishes rows calls
  // this in its place, so that what searches of those rows need of the embedder is on disk
  // first. Default: `flush`.
  virtual Status flush_for_rows() const;
};

// One reranked document: its position in the list given to `rerank` and its score.
struct RerankScore {
  size_t index = 0;
  double score = 0.0;
  friend bool operator==(const RerankScore&, const RerankScore&) = default;
};

class Reranker {
 public:
  virtual ~Reranker() = default;

  // "noop", or "http:<model>".
  virtual const std::string& model_id() const = 0;
  // (document index, score) pairs, best first.
  virtual Result<std::vector<RerankScore>> rerank(std::string_view query,
                                                  std::span<const std::string> documents) const = 0;
};

using EmbedderPtr = std::shared_ptr<Embedder>;
using RerankerPtr = std::shared_ptr<Reranker>;

}  // namespace korvane::embed
