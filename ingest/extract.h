// Document extraction: decides for each read file whether and as what it is indexed, and fetches
// its trigrams, symbols and calls from the extraction cache or computes and stores them. Every
// index the system writes passes its files through extract_docs, so the rules here (markers,
// language, size caps, the binary test) hold everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/cas.h"
#include "types/records.h"

namespace korvane::ingest {

// One file as an indexing run read it.
struct SourceFile {
  std::string path;     // repository-relative, as the caller listed it
  std::string content;  // raw bytes
};

// One document ready for the shard writer.
struct PreparedDoc {
  DocMeta meta;  // repo_id 0; lang = the language the document is indexed as
  std::string content;
  ExtractedArtifact artifact;
  bool cached = false;  // the artifact came from the extraction cache
};

// Start of the text of entries that stand in for a file's contents; such entries are indexed as
// Text whatever their path.
inline constexpr std::string_view kNameOnlyMarker = "korvane name-only entry";
inline constexpr std::string_view kPdfMarker = "korvane pdf text";
inline constexpr size_t kContentCap = 4 * 1024 * 1024;  // largest content indexed at all
inline constexpr size_t kTextCap = 256 * 1024;          // largest content indexed as Text
inline constexpr size_t kBinaryWindow = 8192;           // bytes the binary test looks at

// The skip message of a file that is certainly not indexed, judged from its path's language and
// its size alone, before its content is read; nothing when the content must be looked at. It
// agrees with extract_docs, so a listing may leave such files unread.
std::optional<std::string_view> skip_before_reading(Lang path_lang, uint64_t size);
// The same from the path, which also skips secret files (keys, credentials) without reading them.
std::optional<std::string_view> skip_before_reading(std::string_view path, uint64_t size);

// The per-document decision: the language the content is indexed as, or the skip message
// ("skip: unknown language", "skip: >4MiB", "skip: text file over the cap", "skip: binary").
// Tests in order: secret path, marked entry, unknown language, content cap, text cap, binary. A
// secret path is never indexed, not even as a marked entry: no entry the system makes for a file
// of its own has a secret name, so a marker there can only come from the file's own bytes.
struct Classification {
  Lang lang = Lang::kUnknown;
  std::string_view skip;  // empty when indexed
};
Classification classify(std::string_view path, std::string_view content);

// Prepares the files that are indexed, in input order; the others are dropped with a debug event.
// Runs on two threads of its own. A cached artifact whose language differs from the one the
// document is now indexed as is recomputed (and stored again), since the cache is keyed by
// content alone. A failed store is a warning only. A document whose parse runs out of its time
// (symbols::ParseBudget) is indexed without symbols or calls, with a warning naming it; that
// artifact is cached like any other. Never fails.
std::vector<PreparedDoc> extract_docs(std::vector<SourceFile> docs, const cas::Cas& cache);

// The step extract_docs takes for each file: nothing when the file is dropped; `file.content`
// moves into the document otherwise.
std::optional<PreparedDoc> prepare_doc(SourceFile& file, const cas::Cas& cache);

}  // namespace korvane::ingest
