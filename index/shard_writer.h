// Writes one shard file from a batch of documents. The file is built in memory, written to
// shard-<ULID>.vrsk.tmp, synced, renamed to shard-<ULID>.vrsk and the folder synced, so that a
// reader never sees a partial shard and a finished shard survives a crash. A writer dropped
// unfinished removes its temporary file. From its creation until its rename the temporary file
// is held open and claimed (index/claimed_file.h), so that a sweep of leftovers by another run
// removes it only once its writer is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/claimed_file.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::index {

// The string blob of STRINGS under construction. Equal strings of one kind are stored once.
class StringBlob {
 public:
  // Offset of `bytes` stored without terminator.
  uint32_t intern_bytes(std::string_view bytes);
  // Offset of `bytes` cut at its first zero byte, stored with one terminating zero byte.
  uint32_t intern_cstr(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::string bytes_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;
};

struct PendingDoc {
  DocMeta meta;
  std::string content;         // emptied once `frame` holds it compressed
  ExtractedArtifact artifact;  // its grams moved to `grams`
  std::string grams;           // the artifact's grams, packed (index/packed_grams.h)
  bool dead = false;           // replaced by a later document with the same repo_id and path
  bool framed = false;  // `frame` is the content's zstd frame, made with the shard's dictionary
  std::string frame;
};

// The dictionary is trained on the contents of the first kDictMaxSamples live documents, each
// cut at kDictMaxSampleLen bytes.
inline constexpr size_t kDictMaxSamples = 512;
inline constexpr size_t kDictMaxSampleLen = 65536;

class PublicationLock;
struct DictTraining;  // a dictionary trained on a thread of its own while documents arrive

class ShardWriter {
 public:
  // Starts a shard in the existing folder `dir`: draws a fresh ULID and creates the empty
  // temporary file. Unless the caller sets it, `created` is the Unix time at which finish starts.
  // The shard takes its place in the order once the file is durable: with a publication lock
  // (set_publication_lock), under it, before every shard in place (newest_place: `created` is
  // raised when a shard in place has a later one) unless the caller set `created`; else with a
  // fresh ULID. final_path() is the name it would take with the temporary file's ULID until then.
  static Result<ShardWriter> create(const std::string& dir);
  // The same with a caller-chosen ULID text (the merge names its compound shard so that it
  // sorts exactly where its newest input did). Fails when the final name exists already.
  static Result<ShardWriter> create_named(const std::string& dir, const std::string& ulid);

  ShardWriter(ShardWriter&& o) noexcept;
  ShardWriter& operator=(ShardWriter&& o) noexcept;
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;
  ~ShardWriter();  // removes the temporary file unless finished

  // Queues a copy of the document and returns its queue position. A later document with the
  // same (repo_id, path) replaces an earlier one. Never fails. From the 512th live document on,
  // the zstd dictionary (trained on the first 512, as finish would) is trained on a thread of
  // its own, and once it is ready queued contents are kept compressed; the file is the same as
  // when everything is done at the end.
  Result<uint32_t> add_doc(const DocMeta& meta, std::string_view content,
                           const ExtractedArtifact& artifact);
  // The same, taking the values over instead of copying them.
  Result<uint32_t> add_doc(DocMeta&& meta, std::string&& content, ExtractedArtifact&& artifact);

  // Starts training the dictionary now from `samples` (laid end to end; `lengths` gives each),
  // which the caller expects to be those of the first live documents, each cut at
  // kDictMaxSampleLen bytes: the first kDictMaxSamples, or all when there are fewer. The
  // dictionary is used only once the documents show the samples to be theirs; otherwise it is
  // trained again from theirs. Nothing when training has started already.
  void train_ahead(std::string samples, std::vector<size_t> lengths);

  // Called once the shard is built in memory, just before the file is written: returns docids
  // of the new shard to record as deleted in its TOMBSTONES section from the start.
  using BeforeWrite = std::function<Result<std::vector<uint32_t>>()>;

  // Writes the shard and returns its final path. repos[i] names repo_id i; every queued repo_id
  // must index `repos` (not checked). On failure the temporary file is removed.
  Result<std::string> finish(const std::vector<std::string>& repos) &&;
  Result<std::string> finish(const std::vector<std::string>& repos,
                             const BeforeWrite& before_write) &&;

  // Called once the temporary file is complete and durable, just before it takes its final
  // name (with the publication lock held, for a writer from `create`); an error stops the finish
  // there (the temporary file is removed, nothing published).
  using BeforePublish = std::function<Status()>;
  void set_before_publish(BeforePublish f) { before_publish_ = std::move(f); }
  // Called right after before_publish: docids of the new shard to record as deleted besides
  // those of before_write (deleted since), written into the file before it takes its name.
  void set_deleted_before_publish(BeforeWrite f) { deleted_before_publish_ = std::move(f); }
  // Called once the temporary file is complete and durable, before a writer from `create` waits
  // for the publication lock.
  void set_when_durable(std::function<void()> f) { when_durable_ = std::move(f); }
  // The folder's publication lock (index/publication_lock.h) a writer from `create` takes its
  // place under, which the caller holds once finish returns (a re-index writes its tombstones
  // under it) and releases. Every writer of a folder that merges compact (the data folder's
  // shards) passes one: a shard placed without it may sort behind a merge's compound shard.
  void set_publication_lock(PublicationLock* lock) { publication_ = lock; }

  // Unix seconds written as the header's and META's creation time.
  uint64_t created() const { return created_; }
  void set_created(uint64_t unix_seconds) {
    created_ = unix_seconds;
    created_set_ = true;
  }

  const std::string& tmp_path() const { return tmp_path_; }
  const std::string& final_path() const { return final_path_; }
  size_t queued() const { return pending_.size(); }

 private:
  ShardWriter() = default;
  Result<std::string> finish_impl(const std::vector<std::string>& repos,
                                  const BeforeWrite* before_write);
  // Once the first kDictMaxSamples live documents are queued, the dictionary they give is
  // trained on a thread of its own; once it is trained, queued contents are compressed (on
  // several threads) as they come and only their frames are kept.
  void start_training();
  void compress_queued(bool all);
  // Brings back the raw contents of framed documents (after a replaced sample made the early
  // dictionary wrong).
  Status unframe_all();
  void stop_training();

  std::string tmp_path_;
  std::string final_path_;
  // The temporary file, claimed from `create` until it is renamed or removed: a sweep of
  // leftovers by another run leaves it alone however long the writer takes.
  ClaimedFile tmp_;
  std::vector<PendingDoc> pending_;
  std::unordered_map<std::string, uint32_t> queued_;  // repo_id (4 bytes LE) + path -> position
  uint64_t created_ = 0;
  bool created_set_ = false;      // set_created was called: finish keeps `created_`
  bool name_at_publish_ = false;  // the final name's ULID is drawn just before the rename
  BeforePublish before_publish_;
  BeforeWrite deleted_before_publish_;
  std::function<void()> when_durable_;
  PublicationLock* publication_ = nullptr;  // not owned
  bool finished_ = false;
  size_t live_ = 0;                         // documents queued and not replaced
  std::shared_ptr<DictTraining> training_;  // started once `live_` reached the sample count
  size_t sample_end_ = 0;                   // queue positions below this gave the samples
  bool training_stale_ = false;             // a sample was replaced after the training started
  size_t framed_upto_ = 0;                  // queue positions below this are framed (or dead)
  size_t raw_bytes_ = 0;                    // raw content bytes queued beyond framed_upto_
};

// Capacity of the zstd dictionary trained from samples totalling `sample_bytes`: a tenth of
// them, at least 1,024 and at most 114,688 bytes.
size_t dict_capacity(size_t sample_bytes);

// An error of the sorted-key map builder as an invalid-data error with the same message.
Error to_io(const Error& map_error);

}  // namespace korvane::index
