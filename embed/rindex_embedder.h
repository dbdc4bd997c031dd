// The self-contained embedder: random indexing learned from the code it is shown. Its model
// lives in <data dir>/sem/rindex-v2.rimodel (mapped, shared by every process on the data
// folder) under an in-memory overlay; its query expansions are cached in rindex-v2.expand.json.
//
// Locks: the model behind a reader-writer lock (observe and saves write; embed, expand_query
// and texts_seen read), the expansion cache behind a second one that is never held while the
// model lock is being taken, the last save time behind a mutex; the flags and the text counter
// are atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "embed/embedder.h"
#include "embed/ri_labels.h"
#include "embed/rindex_expand.h"
#include "embed/rindex_lock.h"
#include "embed/rindex_model.h"
#include "embed/rindex_plan.h"

namespace korvane::embed {

inline constexpr std::string_view kRindexModelId = "rindex-v2";
inline constexpr uint64_t kExpandClearTexts = 2000;
inline constexpr int64_t kLeftoverAgeSec = 3600;

struct SeenKeyHash {
  size_t operator()(const std::array<uint8_t, 16>& k) const {
    uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);  // the key is a hash already
    return size_t(h);
  }
};

class RandomIndexingEmbedder final : public Embedder {
 public:
  using Ptr = std::shared_ptr<RandomIndexingEmbedder>;

  // open_with_cap with the default cap of 250000 terms.
  static Result<Ptr> open(const std::string& data_dir);
  // Opens the model of the data folder: the mapped snapshot, a legacy file converted, or an
  // empty model when there is none; creates nothing. Fails on an unreadable file, a damaged
  // snapshot, bytes that decode as neither layout (naming the file and the rebuild) or another
  // dimension.
  static Result<Ptr> open_with_cap(const std::string& data_dir, size_t cap);

  // Set by the owner before sharing the embedder; without one, every flush saves the model.
  void set_save_interval(std::optional<std::chrono::nanoseconds> interval) {
    save_interval_ = interval;
  }

  const std::string& model_id() const override { return model_id_; }
  size_t dim() const override { return kRiDim; }
  Result<std::vector<Vector>> embed(std::span<const std::string> texts) const override;
  Status observe(std::span<const std::string> texts) const override;
  // The vocabulary cap is enforced once, after the last part.
  Status observe_part(std::span<const std::string> texts, bool last) const override;
  bool learns() const override { return true; }
  // Only without a save interval: a save in the middle of an observation may adopt another
  // process's file, which the plan made at its start does not know.
  bool counts_ahead() const override { return !save_interval_.has_value(); }
  Status count_part(std::span<const std::string> texts) const override;
  Status flush() const override;
  // flush, and with a save interval the model too while no model file is on disk.
  Status flush_for_rows() const override;
  bool save_due() const override;
  Status persist() const override;
  bool recompute_is_cheap() const override { return true; }
  std::string expand_query(std::string_view query) const override;
  std::optional<uint64_t> texts_seen() const override;
  bool keeps_seen_list() const override { return true; }
  void hold_learned(std::span<const std::array<uint8_t, 16>> keys) const override;
  bool holds_learned(const std::array<uint8_t, 16>& key) const override;
  Status settle_seen_list() const override;
  // An embedder that learned nothing, opened where no model file was (or an empty one), cannot
  // answer for stored vectors: fails naming the file and `korvane embed` while the file is still
  // missing or empty, and takes as its own a model file written since (a rebuild by another
  // process).
  Status check_stored_vectors() const override;

  // Saves the model now (and the expansion cache when it changed).
  Status save_now() const;
  // Writes the expansion cache file when the cache gained entries; failures are ignored.
  void save_expand_cache() const;

  const std::string& path() const { return path_; }
  // The seen-list published with the model (embed/rindex_seen.h).
  const std::string& seen_list_path() const { return seen_path_; }
  std::string expand_path() const;

  // From now on every model file this embedder saves has its lookup tables and its single words'
  // components held on 2 MiB pages and its components mapped (Snapshot::hold_tables,
  // hold_word_components, map_components) as it is saved: for a long-running process, whose
  // lookups after an idle spell would otherwise page through the file. Returns the current
  // file's snapshot, for the caller to do the same on a thread where the copy's milliseconds
  // wait for no one (nothing without a model file). Every thread's table of term labels lies on
  // a 2 MiB page from then on too (LabelCache).
  SnapshotPtr hold_lookup_tables_from_now() const;
  // Saves from now on hold nothing: for a process about to end, whose last save no lookup reads.
  void hold_lookup_tables_no_more() const { hold_tables_.store(false); }

  // Runs `fn(const Model&)` under the model's read lock (tests, benchmarks, diagnostics).
  template <typename Fn>
  auto with_model(Fn fn) const {
    PoisonRwLock::Read r(model_lock_);
    return fn(static_cast<const Model&>(model_));
  }
  // The number of cached expansions.
  size_t expand_cache_size() const;

 private:
  RandomIndexingEmbedder() = default;

  // Whether the model holds nothing: no file behind it, nothing learned (under the model lock).
  bool blank() const;

  std::string model_id_{kRindexModelId};
  std::string data_dir_;
  std::string path_;
  std::string seen_path_;
  std::optional<std::chrono::nanoseconds> save_interval_;
  mutable PoisonRwLock model_lock_{"rindex model lock poisoned"};
  mutable Model model_;
  // The announced observation (under the model lock): counted, then decided at its first part.
  mutable std::unique_ptr<VocabPlan> plan_;
  mutable PoisonRwLock cache_lock_{"expand cache lock poisoned"};
  mutable ExpandCache expand_cache_;
  mutable PoisonMutex last_save_lock_{"last_save poisoned"};
  mutable std::chrono::steady_clock::time_point last_save_;
  mutable std::atomic<uint64_t> texts_since_clear_{0};
  mutable std::atomic<bool> dirty_{false};
  mutable std::atomic<bool> expand_dirty_{false};
  mutable std::atomic<bool> hold_tables_{false};
  // Keys of texts learned since the last save, in the order they came: the next save appends
  // them to the seen-list.
  mutable PoisonMutex learned_lock_{"learned keys lock poisoned"};
  mutable std::vector<std::array<uint8_t, 16>> learned_;
  mutable std::unordered_set<std::array<uint8_t, 16>, SeenKeyHash> learned_set_;
};

// The error of a model file that is gone (`state` "missing" or "empty") while vectors made with
// it remain: names the file and the command that rebuilds both.
Error lost_model_error(const std::string& path, std::string_view state);

// The expansion cache file: {"term":[["neighbour",cosine],...],...}, cosines in the shortest
// text that reads back as the same f32 (null when not finite).
std::string encode_expand_cache(const ExpandCache& cache);
// Nothing when the text is not such an object.
std::optional<ExpandCache> decode_expand_cache(std::string_view text);

}  // namespace korvane::embed
