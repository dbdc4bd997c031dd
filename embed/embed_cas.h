// The embedding cache of one model, `<data>/embcas/<model>/`: which chunk texts (by the 16-byte
// key of their text) were embedded already, and in full-vector mode their vectors.
//
// Full-vector mode (embedders whose vectors are dear to recompute) appends records to `pack.bin`
// and `pack.idx`; seen-only mode (cheap embedders) appends bare keys to `seen.idx`. Older
// versions kept one `<h0>/<h1>.bin` file per key; those are read, never written. Layout in
// docs/embedding_cache.md.
//
// One object may be used from several threads (one mutex serialises it). Several processes may
// append to one folder at once: appends hold an exclusive flock on the appended file and take
// their offsets from its real end, and a packed vector is only returned when the record it is
// read from carries the wanted key and length.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::embed {

class EmbedCas {
 public:
  using Key = std::array<uint8_t, 16>;

  // Buffer sizes: appends are written out once this many bytes wait, and by flush().
  static constexpr size_t kPackBuffer = 1 << 20;
  static constexpr size_t kSeenBuffer = 64 << 10;

  struct Stats {
    uint64_t entries = 0;
    uint64_t bytes = 0;
  };

  // The cache of `model_id` under `data_dir` (the id mapped through model_file_id). Touches no
  // file; nothing is read before the first get, contains, put or stats.
  static EmbedCas open_mode(const std::string& data_dir, std::string_view model_id, bool seen_only);

  EmbedCas(EmbedCas&&) noexcept;
  EmbedCas& operator=(EmbedCas&&) noexcept;
  EmbedCas(const EmbedCas&) = delete;
  EmbedCas& operator=(const EmbedCas&) = delete;
  // Flushes, as flush() does.
  ~EmbedCas();

  // The stored vector, or nothing: always nothing in seen-only mode. Any read trouble, and a
  // packed record whose key or length differs from the index entry, is a miss.
  std::optional<std::vector<float>> get(const Key& key);
  // Whether the key was embedded before (full-vector mode: also a legacy file of the key).
  bool contains(const Key& key);
  // Records the key and, in full-vector mode, its vector (never replacing a stored one).
  // Failures are logged, never returned.
  void put(const Key& key, std::span<const float> vector);
  // Writes every buffered record to its file; failures are logged.
  void flush();
  // Entries and payload bytes of the loaded index or seen set, plus the legacy per-key files.
  Stats stats();

  const std::string& dir() const;
  bool seen_only() const;

 private:
  struct State;
  explicit EmbedCas(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Counts the legacy per-key files below `dir` (any depth; symbolic links to folders followed,
// each folder visited once): every non-folder whose extension is "bin" and whose name is not
// "pack.bin" adds 1 to `entries` and its size to `bytes`. Unreadable entries are skipped.
void walk_legacy(const std::string& dir, uint64_t& entries, uint64_t& bytes);

// `<dir>/<h0>/<h1>.bin` of a key: the first 2 and the other 30 lower-case hex digits.
std::string legacy_path(const std::string& dir, const EmbedCas::Key& key);

}  // namespace korvane::embed
