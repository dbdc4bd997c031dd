// The extraction cache: one file per distinct content, holding the ExtractedArtifact of that
// content, so that unchanged content is never parsed twice. Entries live at
// <dir>/v2/<first 2 hex digits of the BlobId>/<other 30 digits>; the byte layout is described in
// docs/extraction_cache.md. Shared by every process without locks: entries appear by rename and
// are never changed in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "types/bytes.h"
#include "types/records.h"
#include "types/result.h"

namespace korvane::ingest::cas {

// The version of what document extraction stores, written after the last field of every entry.
// Raise it whenever the grams, symbols or calls extracted from some content change (a grammar, a
// query, a rule of symbol or call extraction, the parse budget): entries of another version, and
// entries written before entries carried one (version 0), are misses, so unchanged files are
// extracted again instead of keeping an earlier extraction's output.
inline constexpr uint32_t kExtractionVersion = 2;

class Cas {
 public:
  // Creates <dir>/v2 (private folders) and removes the two-hex-digit folders of the previous
  // layout directly under `dir`. Only the creation can fail.
  static Result<Cas> open(const std::string& dir);

  const std::string& dir() const { return dir_; }
  std::string entry_path(const BlobId& id) const;

  // The stored artifact, or nothing: a missing, unreadable, truncated or corrupt entry (its
  // frame's content checksum fails, or it has none), or one of another extraction version, is a
  // miss. Never writes, removes or logs anything.
  std::optional<ExtractedArtifact> get(const BlobId& id) const;

  // Stores the artifact, stamped with kExtractionVersion, through a temporary file in the entry's
  // folder and a rename; an existing entry for the id is replaced whole.
  Status put(const BlobId& id, const ExtractedArtifact& artifact) const;

  struct Stats {
    uint64_t entries = 0;
    uint64_t bytes = 0;
  };
  // Entry files and their total size; temporary files and stray files are not counted.
  Stats stats() const;

 private:
  explicit Cas(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// The artifact payload (before compression), and its exact length: the artifact's fields, then
// the extraction version (u32), which readers that know nothing of it skip as bytes after `lang`.
size_t serialized_size(const ExtractedArtifact& artifact);
std::string serialize_artifact(const ExtractedArtifact& artifact,
                               uint32_t version = kExtractionVersion);
// Nothing when the payload ends early, holds a kind above 12, a lang above 7, a gram that is not
// three bytes or text that is not UTF-8. `version` (when given) receives the extraction version,
// 0 when the payload ends at `lang`. Bytes after the version are ignored.
std::optional<ExtractedArtifact> deserialize_artifact(ByteView payload,
                                                      uint32_t* version = nullptr);

// A whole entry file: "CAS2" and one zstd frame (level 3, with a content checksum) of the
// payload. decode_entry refuses (nothing) frames without a checksum or whose checksum fails.
Result<std::string> encode_entry(const ExtractedArtifact& artifact,
                                 uint32_t version = kExtractionVersion);
std::optional<ExtractedArtifact> decode_entry(ByteView file, uint32_t* version = nullptr);

}  // namespace korvane::ingest::cas
