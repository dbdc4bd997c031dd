// Deletions that a re-index has committed to and not yet written into the TOMBSTONES of the
// shards they concern. A run that tombstones documents records them first, durably, in a small
// side file of the shard folder (deletions-<ULID>.pending), anchored to a shard by name: the
// run's new shard, whose documents replace them, or, for a run that writes none, the newest shard
// holding one of them. Every open of the folder applies a record whose anchor it finds, hiding
// those documents as if they were tombstoned, so that a run killed between its new shard and its
// tombstones (or half way through them) reads as finished; a record whose anchor is missing (the
// run died before its shard took its name) hides nothing. A run that writes a shard and deletes
// nothing records itself all the same, with no paths: a record of a repository tells its next
// run that readers may see documents its state file does not account for. That run writes the
// deletions into the shards first and removes the record once it has saved its own state.
// Layout and rules: docs/shard_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/shard.h"
#include "types/result.h"

namespace korvane::index {

// The extension of a record's file name.
inline constexpr std::string_view kPendingExtension = "pending";

struct PendingDeletion {
  std::string repo;
  // The anchor's file name (shard-<ULID>.vrsk), in the record's folder.
  std::string anchor;
  // False: the anchor is the run's new shard and the deletions reach the shards that sort after
  // it. True: the run wrote no shard; they reach the anchor itself and the shards after it.
  bool anchor_included = false;
  // Every document of `repo` in those shards, or only those at `paths`.
  bool all = false;
  std::vector<std::string> paths;

  bool operator==(const PendingDeletion&) const = default;
};

// The record as stored: one JSON object ending with the checksum of the rest
// (docs/shard_format.md).
std::string encode_pending(const PendingDeletion& d);
// Errors: invalid data naming what is wrong: a key the format does not have, a checksum that
// does not match. A record without a checksum (as the previous release wrote them) is read.
Result<PendingDeletion> decode_pending(std::string_view text);

// Stores `d` in `dir` under a new name, durably (written to a temporary name, synced, renamed
// while holding the folder's lock exclusively, folder synced), and returns the file's path.
// The rename happens under the lock so that an open of the folder, which holds it shared while it
// lists the folder, sees the record if it sees anything written after it.
Result<std::string> write_pending(const std::string& dir, const PendingDeletion& d);

// Documents of a set, by shard index: (shard index, docids ascending).
using DocsByShard = std::vector<std::pair<size_t, std::vector<uint32_t>>>;

// The documents `d` reaches in `shards` (in set order, all from the record's folder) that are
// not deleted yet; nothing when the anchor is not among them.
DocsByShard reached_by(const std::vector<Shard>& shards, const PendingDeletion& d);
// The documents of `s` not deleted yet that `d` reaches when `s` is among the shards it reaches
// (those of its repository at its paths, or all of them), ascending.
std::vector<uint32_t> reached_in(const Shard& s, const PendingDeletion& d);
// The index of the record's anchor among `shards`, if it is there.
std::optional<size_t> anchor_index(const std::vector<Shard>& shards, const PendingDeletion& d);

// A record of a folder as an open found it.
struct PendingFile {
  std::string path;
  PendingDeletion deletion;
  // The documents it hides in the set (shard indexes as the set has them); empty when its anchor
  // is missing or it reaches nothing.
  DocsByShard hidden;
  bool anchored = false;  // its anchor is in the set
};

// A record that cannot be read or does not decode: what it hides is unknown, so no answer of the
// folder can be trusted until a re-index of its repository replaces every document it may hide.
struct DamagedPending {
  std::string path;
  // The repository the damaged text still names, if any.
  std::optional<std::string> repo;
  Error error;  // "damaged record of pending deletions <path>: <cause> (to mend it, ...)"
};

// The records of `dir` among `names` (its listing): read and decoded; one that is gone by now is
// left out (its run finished: its deletions are in the shards). One that cannot be read or does
// not decode is appended to `damaged` (left out with a warning when `damaged` is null).
std::vector<PendingFile> read_pending(const std::string& dir, const std::vector<std::string>& names,
                                      std::vector<DamagedPending>* damaged = nullptr);
// The same, listing `dir` itself; nothing when it cannot be listed.
std::vector<PendingFile> list_pending(const std::string& dir,
                                      std::vector<DamagedPending>* damaged = nullptr);

// Whether one of the damaged records `damaged` may hide documents of `repo`: it names it, or
// names none.
bool may_concern(const std::vector<DamagedPending>& damaged, std::string_view repo);

// Hides in `shards` (sorted as a set sorts them) what each record reaches, filling in `hidden`
// and `anchored`.
void apply_pending(std::vector<Shard>& shards, std::vector<PendingFile>& records);

// Removes the temporary files of records whose writer is gone (its process no longer runs on
// this host) or that are more than an hour old. Returns the number removed.
size_t sweep_pending_leftovers(const std::string& dir);

}  // namespace korvane::index
