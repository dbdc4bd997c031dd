// The random-indexing model file ("RIMDL003"): a flat little-endian image, mapped read-only and
// used in place by every process that opens the embedder. docs/rimodel_format.md has the layout.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/huge_pages.h"
#include "types/result.h"

namespace korvane::embed {

// One (dimension, value) component of a context vector; 8 bytes in the file, as in memory.
struct Comp {
  uint32_t dim = 0;
  float value = 0.0f;
  friend bool operator==(const Comp&, const Comp&) = default;
};
static_assert(sizeof(Comp) == 8);

// A term's entry as a lookup sees it; the components point into a mapped snapshot or an
// in-memory entry and stay valid while their owner does (and, for the model, its lock is held).
struct EntryView {
  uint32_t count = 0;
  std::span<const Comp> comps;
};

// One entry read by index.
struct SnapshotEntry {
  std::string_view term;  // empty when the stored bytes are not UTF-8
  bool term_ok = true;    // false when they are not
  uint32_t count = 0;
  std::span<const Comp> comps;
};

// One entry to write; the views must stay valid during the write.
struct EntryRef {
  std::string_view term;
  uint32_t count = 0;
  std::span<const Comp> comps;
};

// What names one file on disk: a rename keeps it, a rewrite changes it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

inline constexpr std::string_view kRimodelMagic = "RIMDL003";
inline constexpr size_t kRimodelHeaderSize = 64;
// The seen mark, after the last component and before the checksum footer: this tag and a u64,
// the length in bytes of the embedding cache's seen-list whose keys the model learned from.
// Readers that predate it take its 16 bytes for two unused components.
inline constexpr std::string_view kSeenMarkTag = "KVSEENMK";
inline constexpr size_t kSeenMarkSize = 16;

// FNV-1a 64 of the bytes (the file's slot hash; its low five bits are the model's shard).
uint64_t fnv1a64(std::string_view bytes);

// Whether the file begins with the magic. Any failure gives false.
bool is_snapshot(const std::string& path);

class Snapshot;
using SnapshotPtr = std::shared_ptr<const Snapshot>;

class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Maps the file and checks it whole: header regions inside the file, a power-of-two slot
  // count, aligned sections, every slot naming an entry or empty, and every entry's term and
  // components inside their sections. Errors: "open {}" / "map {}" as contexts, "{}: not a flat
  // rindex model", "{}: corrupt rindex model file".
  static Result<SnapshotPtr> open(const std::string& path);

  // Writes a model file from `entries` in the order given (sorted by term for a lookup-ready
  // file; the model always sorts) to a unique temporary name, syncs it, maps it and renames it
  // over `path`, creating the parent folder. Returns the mapping of exactly the bytes written,
  // whatever another process renames over `path` afterwards. Errors: "term or context too
  // long" (nothing written), "creating {}" (the folder), the write's or sync's error (the old
  // file stays).
  // With `seen_mark` the file carries it (kSeenMarkTag).
  static Result<SnapshotPtr> write(const std::string& path, uint32_t dim, uint64_t texts,
                                   std::span<const EntryRef> entries,
                                   std::optional<uint64_t> seen_mark = std::nullopt);
  // The bytes `write` puts in the file.
  static Result<std::string> encode(uint32_t dim, uint64_t texts, std::span<const EntryRef> entries,
                                    std::optional<uint64_t> seen_mark = std::nullopt);

  std::optional<EntryView> get(std::string_view term) const;
  SnapshotEntry entry(uint32_t i) const;  // i < n_entries()

  uint32_t dim() const { return dim_; }
  uint32_t n_entries() const { return n_entries_; }
  uint64_t texts() const { return texts_; }
  uint32_t n_slots() const { return n_slots_; }
  // The length of the seen-list the model was saved with; nothing for a file saved without one
  // (written before seen marks, or converted from the legacy layout).
  std::optional<uint64_t> seen_mark() const { return seen_mark_; }
  // The file this mapping was taken from (device, inode, modification time).
  const FileIdentity& identity() const { return identity_; }

  // Copies the part of the file a lookup reads for every term (the slot table, the entry records
  // and the term bytes: a few megabytes, where the components are hundreds) onto 2 MiB pages,
  // and reads those from the copy from then on: a lookup after an idle spell then touches a few
  // huge pages instead of a dozen 4 KiB pages of the file, each a page fault the first time. The
  // copy holds the same bytes, so every answer stays the same; the components stay in the file.
  // Safe while other threads read; the copy lives as long as the snapshot. Returns whether the
  // tables are held (false for tables larger than kMaxHeldTables).
  bool hold_tables() const;
  bool tables_held() const { return held_.load(std::memory_order_acquire) != nullptr; }

  static constexpr size_t kMaxHeldTables = size_t(64) << 20;

  // Copies the components of the terms that are single words (no space) onto 2 MiB pages, with
  // the index of each entry's copy, and reads those from the copy from then on. A question's
  // words and the pairs of neighbouring words are looked up alike, but the words' components
  // are a tenth of the file (the pairs are the rest): a few tens of megabytes, read by every
  // question, which after an idle spell then touches huge pages for them instead of a 4 KiB page
  // of the file each. The copy holds the same bytes, so every answer stays the same. Safe while
  // other threads read; the copy lives as long as the snapshot. Returns whether they are held
  // (false when they take more than kMaxHeldWordComponents bytes).
  bool hold_word_components() const;
  bool word_components_held() const {
    return held_words_.load(std::memory_order_acquire) != nullptr;
  }

  static constexpr size_t kMaxHeldWordComponents = size_t(64) << 20;

  // Enters the components' pages that are in the page cache (at most kMappedComponents bytes of
  // them) in this process's page tables and reads a byte of each, so that the first read of a
  // term's components takes no page fault and, on a virtual machine, no stop for the
  // hypervisor; reads nothing from the disk. Best effort; the bytes are those of the file.
  // Some milliseconds per hundred megabytes (a few hundred on a virtual machine): for a thread
  // nobody waits on.
  void map_components() const;

  static constexpr size_t kMappedComponents = size_t(256) << 20;

 private:
  Snapshot() = default;
  Status check(const std::string& path) const;
  std::string_view term_bytes(uint32_t i) const;
  // Where the slot table, entry records and term bytes are read: the held copy, else the file.
  const uint8_t* tables() const {
    const uint8_t* held = held_.load(std::memory_order_acquire);
    return held != nullptr ? held : data_;
  }

  const uint8_t* data_ = nullptr;
  size_t map_len_ = 0;
  size_t len_ = 0;
  uint32_t dim_ = 0, n_entries_ = 0, n_slots_ = 0;
  std::optional<uint64_t> seen_mark_;
  uint64_t texts_ = 0, slots_off_ = 0, entries_off_ = 0, blob_off_ = 0, comps_off_ = 0;
  FileIdentity identity_;
  mutable std::mutex hold_mu_;
  mutable HugePageSlice held_copy_;                    // set once, under hold_mu_
  mutable std::atomic<const uint8_t*> held_{nullptr};  // held_copy_'s bytes once copied
  // Per entry, a u32: the index of its first component in the copy, or kNotHeld; then, 8-byte
  // aligned, the components of the held entries back to back.
  mutable std::mutex words_mu_;
  mutable HugePageSlice held_words_copy_;                    // set once, under words_mu_
  mutable std::atomic<const uint8_t*> held_words_{nullptr};  // its bytes once filled
};

// Removes "<model file name>.stale*" beside the model file (the parked predecessors an older
// save left); never fails.
void reap_parked(const std::string& path);

// Removes leftovers of interrupted writes beside the model file: names beginning with "<model
// file name>.tmp" and with the expansion cache's "<stem>.expand.json.tmp" that are older than
// `max_age_sec`, or whose writer (the pid in "<prefix>.<pid>.<n>.<time>") is gone from this host.
void reap_temporaries(const std::string& path, int64_t max_age_sec);

}  // namespace korvane::embed
