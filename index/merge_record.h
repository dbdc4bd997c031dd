// `<shard folder>/shard-<ULID>.merging`: the record of a merge whose compound shard
// `shard-<ULID>.vrsk` takes its name. A merge writes it (whole, synced, by rename) under the
// publication lock just before that rename and removes it once its last input is gone, so that a
// merge stopped in between (killed, or the machine down) leaves the compound shard and some of its
// inputs side by side, each document of those inputs twice, with a record that tells them apart.
// The next merge of the folder (under the merge lock, index/merge_lock.h) finishes what the record
// names (finish_stopped_merges): when the compound shard is in place it carries over the deletions
// the remaining inputs got since into it and removes them; when it is not (stopped before its
// rename) it only removes the record. Readers ignore the file.
//
// The text, one item a line: the magic "VRMERGE1"; "compound <file name>"; one
// "input <file name> <hex of the docids copied, serialised as a tombstone bitmap>" per input,
// oldest first (the compound shard holds the copied documents in this order, each input's in
// ascending docid); "end".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "index/tombstones.h"
#include "types/result.h"

namespace korvane::index {

inline constexpr std::string_view kMergeRecordExt = "merging";

struct MergeRecord {
  struct Input {
    std::string name;    // file name in the folder
    DocidBitmap copied;  // its docids that the compound shard holds
  };
  std::string compound;       // file name in the folder
  std::vector<Input> inputs;  // oldest first
};

std::string encode_merge_record(const MergeRecord& r);
Result<MergeRecord> decode_merge_record(std::string_view text);

// The record's path for a compound shard's path ("….vrsk" becomes "….merging").
std::string merge_record_path(const std::string& compound_path);

// Writes the record of a merge into `dir`, synced, by rename.
Status write_merge_record(const std::string& dir, const MergeRecord& r);

// Whether `dir` holds any merge record (a merge stopped, or one at work).
bool has_merge_records(const std::string& dir);

// The records among `names` (a listing of `dir`) whose compound shard is among them too: merges
// stopped after publishing. An open of the folder leaves out the inputs they name that are still
// there, since the compound shard holds their documents, and hides in the compound shard the
// copies of documents deleted in those inputs since (hide_stopped_merges_deletions). A record that
// cannot be read is passed over.
std::vector<MergeRecord> published_merge_records(const std::string& dir,
                                                 const std::vector<std::string>& names);

class Shard;
// Hides in `compound` (the shard of `rec.compound`) the copies of documents that the inputs of
// `rec` still in `dir` have deleted.
void hide_stopped_merges_deletions(const std::string& dir, const MergeRecord& rec, Shard& compound);

// Finishes or undoes every merge of `dir` that a record names (above), and removes leftovers of
// records' temporary files. The caller holds the folder's merge lock; this takes the publication
// lock and, while inputs go, the folder's lock, as a merge does.
Status finish_stopped_merges(const std::string& dir);

}  // namespace korvane::index
