// One shard file opened for reading: opened and mapped read-only and shared, validated once at
// open, then read in place by every accessor. Only TOMBSTONES is ever written, by delete_docs,
// which opens the file for writing itself: a read-only index folder reads as any other.
//
// Cross-process rule for TOMBSTONES: the section is read (at open) under a shared flock on the
// shard file and rewritten (delete_docs) under an exclusive one, so concurrent deleters lose no
// docid and no reader parses a half-written section. An open Shard holds no file descriptor: the
// mapping outlives the descriptor, and the file is opened again only to take such a lock, so an
// index of thousands of shards stays far below the descriptor limit.
//
// Damage: open checks the structure (header, directory, META, TOMBSTONES, STRINGS and one pass
// over DOCS) and the checksums META keeps of DOCS and STRINGS, and refuses a shard that does not
// hold together; content() checks each frame's zstd checksum. Every error a Shard reports names
// its file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/list_rooms.h"
#include "index/page_buffer.h"
#include "index/shard_format.h"
#include "index/tombstones.h"
#include "types/bytes.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::index {

// One definition of a symbol name in a shard.
struct SymbolPosting {
  uint32_t docid = 0;
  uint8_t kind = 0;  // SymbolKind code as stored
  uint32_t line = 0;
  std::string container;
};

// One call site of a callee name in a shard.
struct CallPosting {
  uint32_t docid = 0;
  std::string caller;
  uint32_t line = 0;
};

// A document's record read in place: `path` points at the stored bytes (in the shard's mapping,
// or wherever the holder keeps a copy), so reading one allocates nothing.
struct DocView {
  BlobId blob;
  uint32_t repo_id = 0;
  std::string_view path;
  uint32_t size = 0;
  Lang lang = Lang::kUnknown;

  DocMeta to_meta() const { return DocMeta{std::string(path), blob, repo_id, size, lang}; }
};

// Raw entries of one SYMBOL_POSTINGS / CALL_POSTINGS list body.
struct SymPayloadEntry {
  uint32_t docid = 0;
  uint32_t line = 0;
  uint8_t kind = 0;
  uint32_t container_offset = 0;
};
struct CallPayloadEntry {
  uint32_t docid = 0;
  uint32_t caller_offset = 0;
  uint32_t line = 0;
};

// Decode one list body; decoding stops at the first entry that cannot be read whole, and sets
// `*complete` (when given) to whether the whole body was read.
std::vector<SymPayloadEntry> decode_sym_payload(ByteView body, bool* complete = nullptr);
std::vector<CallPayloadEntry> decode_call_payload(ByteView body, bool* complete = nullptr);

// Decodes one document posting list whole and strictly, appending its docids to `out`: every
// block must end where its length says and at its stated largest docid, docids must rise and
// stay below `doc_count`, and neither a block nor the list may be empty. Fails on anything the
// writer does not produce (on failure `out` may hold part of the list).
Status decode_postings_checked(ByteView list, uint64_t doc_count, std::vector<uint32_t>& out);

// Tests widen the read-unite-write window of Shard::delete_docs with a pause (microseconds)
// between reading the section and writing it, to show that concurrent deleters cannot interleave.
void set_tombstone_rewrite_pause_for_testing(int micros);
// Tests stop Shard::delete_docs part way, leaving the file as a crash there would (the writes
// made so far are in the file): 2, after the list's copy and its pending record are synced; 3,
// after half of the front is written. 0: never.
void set_tombstone_cut_for_testing(int step);
// Tests make find_grams copy a map's nodes into room for only `blocks` blocks (0: as much as it
// has), so that copies are dropped and read again within one walk.
void set_map_copy_blocks_for_testing(size_t blocks);

class Shard;

// The paths of the records a walk of every record reads (Shard::scan_record_slices), in ascending
// docid order: copied through the shard's file, a window of STRINGS at a time, into two rooms
// used in turns, so that the path given last stays readable while the next is read. The writer
// lays the paths out in docid order among the other strings: one pass copies STRINGS once, which
// costs far less than the first touch of each of its pages in the mapping. A path given lasts
// until the second call after it; one that does not fit a room, or whose read comes short (the
// file was cut), or of a shard whose path names another file, is given in the mapping.
class RecordPaths {
 public:
  // The record's path, as Shard::record_path gives it (the same bytes, nothing in the same cases).
  std::optional<std::string_view> of(const uint8_t* record);

 private:
  friend class Shard;
  RecordPaths(const Shard& shard, int fd, uint64_t strings_end, char* rooms, size_t room)
      : shard_(&shard), fd_(fd), strings_end_(strings_end), room_(room) {
    rooms_[0] = rooms;
    rooms_[1] = rooms == nullptr ? nullptr : rooms + room;
  }

  const Shard* shard_;
  int fd_;  // -1: the paths are given in the mapping
  uint64_t strings_end_;
  size_t room_;
  char* rooms_[2];
  uint64_t from_[2] = {0, 0}, len_[2] = {0, 0};  // the file's bytes each room holds
  int current_ = 0;
};

// What Shard::find_grams found for each gram, and the lists read_gram_lists read for it: gram
// i's offsets are offsets[begin(i) .. ends[i]), in the order its walk found them.
struct GramLists {
  std::vector<uint64_t> offsets;  // in POSTINGS
  std::vector<uint32_t> ends;
  // Each offset's list; nothing where it does not lie inside POSTINGS (or was not read).
  std::vector<std::optional<ByteView>> lists;
  // What a gram's walk met, as a lookup records it: (gram, message), few or none.
  std::vector<std::pair<size_t, std::string>> damage;

  size_t begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
};

// A descriptor of a shard's file for reads that copy a few scattered bytes (a posting list's
// length) where a first touch of the mapping would cost a page fault each. It is opened on the
// first fd() call and only while the shard's path still names the file the shard mapped (device,
// inode and length); otherwise fd() is -1 and readers use the mapping, as they do when a read
// comes short (a file cut short is then found through the mapping, as before). Closed when
// dropped: held for one search, not by the shard. It also keeps the short list bodies read along
// with their lengths (payload_list) until it is dropped: in rooms of its own, or in `rooms`
// shared with the other descriptors of a search, which then outlive them all.
class ShardDescriptor {
 public:
  explicit ShardDescriptor(const Shard& shard, ListRooms* rooms = nullptr)
      : shard_(&shard), shared_(rooms) {}
  ShardDescriptor(ShardDescriptor&& o) noexcept;
  ShardDescriptor& operator=(ShardDescriptor&& o) noexcept;
  ShardDescriptor(const ShardDescriptor&) = delete;
  ShardDescriptor& operator=(const ShardDescriptor&) = delete;
  ~ShardDescriptor();

  int fd();
  // As ListRooms' own, in the descriptor's rooms.
  char* room(size_t len) { return rooms().room(len); }
  void keep(size_t len) { rooms().keep(len); }
  char* kept_room(size_t len) { return rooms().kept_room(len); }

 private:
  ListRooms& rooms() { return shared_ ? *shared_ : own_; }

  const Shard* shard_ = nullptr;
  int fd_ = -1;
  bool tried_ = false;
  ListRooms own_;
  ListRooms* shared_ = nullptr;
};

class Shard {
 public:
  // Opens, maps and validates one shard file (opened read-only, never created). Errors are
  // invalid-data errors with the texts of docs/shard_format.md under the context
  // "reading <path>", or the system's error (which names the path).
  static Result<Shard> open(const std::string& path);
  // A second value of this open shard, sharing its mapping, its checks and its decoding
  // dictionary, for a set opened again over a folder that still holds the file: given only while
  // the file at the path is the one opened (device and inode) with the length, modification and
  // change times it had then, so nothing has been written to it since but TOMBSTONES, which is
  // read again (under the shared lock, as open reads it). Lookup damage is not carried over: the
  // new value finds it again as a fresh open would. Nothing when the file changed, is gone or
  // its tombstones do not read: open it anew, which reports what is wrong.
  std::optional<Shard> share_if_unchanged() const;

  Shard(Shard&& o) noexcept;
  Shard& operator=(Shard&& o) noexcept;
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;
  ~Shard();

  const std::string& path() const { return path_; }
  // The whole META record. The open checks all of it but keeps only what readers use on every
  // query; the first call parses the rest (gram_stats, the dictionary). Thread-safe.
  const ShardMeta& meta() const;
  // META's repository names (repo_id order) and total_raw_bytes, kept from the open.
  const std::vector<std::string>& repos() const { return meta_.repos; }
  uint64_t total_raw_bytes() const { return meta_.total_raw_bytes; }
  // Whether the zstd decoding dictionary has been built: it is built by the first content read
  // that needs it, never at open.
  bool dictionary_built() const;
  // The header's document count: docids run from 0 to doc_count − 1.
  uint64_t doc_count() const { return doc_count_; }
  // The header's creation time, Unix seconds.
  uint64_t created() const { return created_; }
  // Deleted docids as read at open, with those hidden since (hide_docs), and after this value's
  // own delete_docs.
  const DocidBitmap& tombstones() const { return tombstones_; }
  // Counts `docids` as deleted in this value only, without writing the file: the deletions that a
  // pending record of the folder promises (index/pending_deletions.h). A later delete_docs of
  // this value writes them into the file with its own.
  void hide_docs(std::span<const uint32_t> docids) {
    for (uint32_t d : docids) hides_unwritten_ = tombstones_.insert(d) || hides_unwritten_;
  }
  // Whether hide_docs counted a document as deleted that no delete_docs of this value wrote since.
  bool hides_unwritten() const { return hides_unwritten_; }
  bool is_deleted(uint32_t docid) const { return tombstones_.contains(docid); }
  uint64_t file_size() const { return size_; }
  // A number that tells this shard file apart from every other one a process opens: a digest of
  // its path (shard names are never reused), device, inode, length and creation time. Two opens
  // of one unchanged file give the same number, so caches of what a document holds may outlive
  // the Shard value that filled them; a document's content never changes while its file exists.
  uint64_t identity() const { return identity_; }
  // Name of repository `repo_id` (META's "repos"), or nothing beyond the table.
  std::optional<std::string_view> repo_name(uint32_t repo_id) const;

  // The bytes of section `kind`, in place; nothing when absent or outside the file.
  std::optional<ByteView> section(uint32_t kind) const;

  // The document's record; nothing when out of range or when its path lies outside the file.
  // Tombstones are not consulted.
  std::optional<DocMeta> doc(uint32_t docid) const;
  // The same record with the path's bytes as stored, not decoded: they may not be valid UTF-8
  // (doc() replaces invalid sequences).
  std::optional<DocView> doc_view(uint32_t docid) const;
  // Calls `each` with every docid below `count` and its doc_view, for the records doc_view gives,
  // in ascending order, until `each` returns false. The view's path lies in the mapping and lasts
  // as long as the shard.
  // For readers of every record (the visible set): the records are read in slices through a
  // descriptor of the file, the same bytes as the mapping's, which costs far less than mapping
  // their pages (through the mapping when the path no longer names this file); the paths, which
  // lie among other strings, are read in the mapping.
  void scan_records(uint64_t count,
                    const std::function<bool(uint32_t, const DocView&)>& each) const;
  // The records below `count` (and below doc_count and what DOCS holds) as scan_records reads
  // them, a slice at a time in ascending order: `each(first, records, n, paths)` gets the `n`
  // records from docid `first` on, kDocRecordSize bytes each as DOCS holds them, until it returns
  // false. The bytes last until the next slice; record_path gives each record's path in the
  // mapping, `paths` the same path copied (taken in docid order, see RecordPaths).
  void scan_record_slices(
      uint64_t count,
      const std::function<bool(uint64_t, const uint8_t*, uint64_t, RecordPaths&)>& each) const;
  // The path of a record as DOCS holds it, where it lies in the mapping (as long as the shard);
  // nothing when it lies outside the file (doc_view gives no record then). Reads nothing of the
  // mapping: the view's bytes are read by its user.
  std::optional<std::string_view> record_path(const uint8_t* record) const {
    const uint64_t off = load_u32_le(record + 20), len = load_u32_le(record + 24);
    if (strings_base_ > size_ || strings_base_ + off > size_ || len > size_ - (strings_base_ + off))
      return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data_ + strings_base_ + off), len);
  }
  // A record's repository id and its content's raw size, as DOCS holds them.
  static uint32_t record_repo_id(const uint8_t* record) { return load_u32_le(record + 16); }
  static uint32_t record_size(const uint8_t* record) { return load_u32_le(record + 44); }
  // The document's content, decompressed from its frame; a frame whose checksum does not match
  // fails, as every error here, under the context "reading <repo>:<path> in <shard path>", and
  // is kept as the shard's lookup damage. Tombstones are not consulted. Thread-safe; one decoding
  // dictionary per shard, one decompression context per thread.
  Result<std::string> content(uint32_t docid) const;
  // The same content decoded into `scratch`, which the caller keeps for its next reads: it only
  // grows, so a reader of many documents allocates and clears it once rather than per document.
  // The view points into `scratch` and lasts until its next use. Errors (and damage) as content().
  Result<std::string_view> content_view(uint32_t docid, std::string& scratch) const;
  // The same into a page buffer (the thread's, which the open's reads use too), which grows to
  // the largest frame it is given. With `file` (a descriptor of this shard), the frame is first
  // copied through it into the buffer, past the room it decodes into, rather than read in the
  // mapping: on a virtual machine the first touch of each mapped page costs several times its
  // copy. A frame that does not decode from the copy, or a copy that cannot be had, is read in
  // the mapping, so errors and damage are as without it.
  Result<std::string_view> content_view(uint32_t docid, PageBuffer& scratch,
                                        ShardDescriptor* file = nullptr) const;
  // Drops the whole pages of CONTENT from this process's resident set. The file and the page
  // cache keep them, and the next read maps them again: for a reader of every document, whose
  // pages would otherwise all stay resident once read.
  void release_content_pages() const;
  // The zero-terminated string at blob offset `offset`; nothing when it starts past the file.
  std::optional<std::string> cstr_at(uint32_t offset) const;
  // The same, for readers that take every record (merge): nothing unless the string starts and
  // ends (with its zero byte) inside STRINGS.
  std::optional<std::string> cstr_in_strings(uint32_t offset) const;

  // Sorted-key map of section `kind` (section::kGrams, kSymbols, kCalls).
  // With `file`, the map's nodes are read through its descriptor (see find_grams).
  std::optional<uint64_t> fst_get(uint32_t kind, std::string_view key,
                                  ShardDescriptor* file = nullptr) const;
  std::vector<std::pair<std::string, uint64_t>> fst_entries(uint32_t kind) const;
  // Every entry of the map, read whole and checked: the map's checksum must match and the
  // listing must reach its end. For readers that take a map whole (merge).
  Result<std::vector<std::pair<std::string, uint64_t>>> fst_entries_checked(uint32_t kind) const;

  // Reads whole what lookups read only in part: each sorted-key map (GRAMS, SYMBOLS, CALLS)
  // against its checksum; the open has checked DOCS, STRINGS and TOMBSTONES. For `stats` and
  // `compact`, not for lookups. An error names the file and the map.
  Status check_whole() const;

  // The body of the length-prefixed list at `offset` of payload section `kind` (kPostings,
  // kSymbolPostings, kCallPostings), bounds-checked; nothing when it does not fit. With `file`,
  // the length is read through its descriptor (the same bytes), with the first bytes after it:
  // a body that lies within them is kept by `file` and the view points there (it lasts as long
  // as `file`), so decoding it touches no page of the mapping; a longer body is left untouched
  // and viewed in the mapping.
  std::optional<ByteView> payload_list(uint32_t kind, uint64_t offset,
                                       ShardDescriptor* file = nullptr) const;
  // The posting list body of a gram (its GRAMS value sliced out of POSTINGS).
  std::optional<ByteView> gram_postings(std::string_view gram,
                                        ShardDescriptor* file = nullptr) const;
  // The posting list bodies of every variant of a gram in ASCII case (the gram among them) that
  // the shard holds, appended to `out` in no set order: what gram_postings gives for each
  // variant, damage recorded alike, from one walk of the map.
  void gram_postings_any_case(std::string_view gram, std::vector<ByteView>& out,
                              ShardDescriptor* file = nullptr) const;

  // Several grams' lists looked up together, in three steps: find_grams walks the map for each
  // gram (each case variant too with `any_case`), read_gram_lists reads the lists of the first
  // `count` grams through `file`, neighbouring lengths in one read, and take_gram_lists then
  // gives gram `i`'s lists and records the damage its lookup met, exactly as gram_postings (or
  // gram_postings_any_case) would have at that point; only the first `count` may be taken. The
  // first two record nothing, so a caller that stops before taking a gram (a gram no shard
  // holds ends a literal) records what one-gram lookups would have recorded, in the same order.
  // A posting list body that payload_list viewed in the mapping, read through `file` into room
  // it keeps, so that decoding it touches no page of the mapping; the view as it was when it
  // is not in the mapping, is longer than the copies are worth, or the read comes short.
  ByteView copied_list(ByteView body, ShardDescriptor* file) const;
  // With `file`, the map's nodes are read through its descriptor, a few KiB at a time, into the
  // thread's page buffer (which the walk uses as scratch only): a lookup touches a few scattered
  // nodes of a map that may span many pages, each of which would cost a fault in the mapping.
  GramLists find_grams(std::span<const std::string> grams, bool any_case,
                       ShardDescriptor* file = nullptr) const;
  void read_gram_lists(GramLists& found, size_t count, ShardDescriptor* file) const;
  void take_gram_lists(const GramLists& found, size_t i, std::vector<ByteView>& out) const;

  // The docids of a gram's posting list, decoded strictly (decode_postings_checked) and appended
  // to `out`; nothing is appended when the gram is absent or its list is damaged.
  void gram_doc_ids(std::string_view gram, std::vector<uint32_t>& out) const;
  // The same for a list body already looked up (gram_postings): decoded strictly and appended;
  // a damaged list appends nothing and is recorded (lookup_damage).
  void decode_doc_ids(ByteView list, std::vector<uint32_t>& out) const;

  // With `file`, the SYMBOLS map's nodes and the list are read through its descriptor, as
  // find_grams and payload_list read theirs.
  std::vector<SymbolPosting> symbol_postings(std::string_view name,
                                             ShardDescriptor* file = nullptr) const;
  std::vector<CallPosting> call_postings(std::string_view callee) const;

  // The first damage a lookup met in this shard: a map node on a key's path, a posting list or a
  // symbol or call record that cannot be read back as it was written, or a document whose
  // content does not decode (content()). The lookup answers as if the entry or the document were
  // absent; the error, under "reading <shard path>" (a document's under "reading <repo>:<path>
  // in <shard path>"), is kept for the command to report, so that a damaged shard gives an error
  // rather than a silently different answer.
  // Lookups read only what they need and never a whole map's checksum, so damage elsewhere (a
  // changed key) goes unnoticed until a merge reads the shard whole. Records and strings are
  // checked at open instead (in shards whose META holds their checksums).
  std::optional<Error> lookup_damage() const;
  // The error of a file cut short while mapped, once a read of the mapping met its new end; the
  // first thing lookup_damage reports. Whatever was read from the shard since then may be zeros,
  // so an error that such a read gave (a frame that does not decode) is to be reported as this.
  std::optional<Error> cut_short_damage() const;

  // Adds `docids` to the deleted set and rewrites TOMBSTONES in place, uniting with what other
  // processes wrote there, under an exclusive lock on the file. Fails, writing nothing, when
  // the file is no longer at its path (a merge replaced it: reopen the set and retry).
  Status delete_docs(std::span<const uint32_t> docids);

  // TOMBSTONES as it is in the file now (read under a shared lock).
  Result<DocidBitmap> read_tombstones_now() const;

  // Exclusive lock on the file for the merge: while held, no other Shard value (in any
  // process) can read or rewrite this file's TOMBSTONES. It opens the file (one descriptor,
  // held until unlock_file or the drop) and fails when the path no longer names this file.
  Status lock_exclusive();
  void unlock_file();
  // Whether the path still names this very file (same device and inode).
  bool still_at_path() const;
  // Whether `fd` is this very file as mapped: same device, inode and length.
  bool is_mapped_file(int fd) const;
  // TOMBSTONES parsed from the mapping; the caller holds the file lock.
  Result<DocidBitmap> parse_tombstones_locked() const;

 private:
  friend class RecordPaths;  // reads a record's path where record_path finds it
  Shard() = default;
  struct Decoder;  // what is built on first use: the zstd decoding dictionary, the whole META

  // The checks of open, after the file is mapped; `fd` is the file, for the shared lock.
  Status validate(int fd);
  Status validate_docs(int fd) const;
  Status validate_strings(int fd) const;
  // Records `what` (or `error`) as this shard's lookup damage unless some is recorded already.
  void note_damage(std::string what) const;
  void note_damage(Error error) const;
  // Decodes the frame of `docid` into `out` from its start, growing `out` when it is too short
  // (never shrinking it); returns the content's length.
  // `Out` is a std::string or a PageBuffer; `fd` (a descriptor of this shard, or -1) as
  // content_view's `file`, for a PageBuffer only.
  template <typename Out>
  Result<size_t> decode_frame(uint32_t docid, Out& out, int fd = -1) const;
  // A failed read of `docid` under its context, kept as the shard's lookup damage.
  Error read_error(uint32_t docid, Error e) const;

  std::string path_;
  int lock_fd_ = -1;  // open only while lock_exclusive holds the lock
  uint64_t dev_ = 0, ino_ = 0;
  int64_t mtime_ns_ = 0, ctime_ns_ = 0;  // as the open found them
  uint8_t* data_ = nullptr;
  size_t size_ = 0;     // file length
  size_t map_len_ = 0;  // mapped length (1 for an empty file)
  std::pair<uint64_t, uint64_t> sections_[kSectionSlots] = {};
  bool present_[kSectionSlots] = {};
  ShardMeta meta_;  // as read at open: no gram_stats, and no dictionary while dict_text_ holds it
  std::optional<std::string_view> dict_text_;  // META's base64 dictionary, in the mapping
  DocidBitmap tombstones_;
  bool hides_unwritten_ = false;
  uint64_t doc_count_ = 0;
  uint64_t created_ = 0;
  uint64_t identity_ = 0;
  uint64_t strings_base_ = 0;
  // The mapping and what is built from it, shared by the values of one open (share_if_unchanged);
  // unmapped with the last of them.
  std::shared_ptr<Decoder> decoder_;
  // This value's lookup damage (note_damage).
  struct Damage;
  std::unique_ptr<Damage> damage_;
};

}  // namespace korvane::index
