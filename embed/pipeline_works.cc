/*
 * Turns a shard set's visible documents into keyed chunk works and their vectors. repo_docs picks
 * one repository's documents, optionally limited to a path set. chunk_docs reads and chunks them
 * in parallel into Work items keyed by a 16-byte BLAKE3 hash of each chunk's text. embed_works
 * lets a learning embedder observe new texts, then embed_batch takes cached vectors by key, embeds
 * only unique uncached texts and stores fresh ones, counting hits, misses and embeddings in the
 * report. The rest maps tombstones onto merged rows and logs timings.
 */
#include "embed/pipeline_works.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/log.h"
#include "core/parallel.h"
#include "symbols/chunking.h"

namespace korvane::embed::pipeline {
// The first 8 key bytes, in the machine's byte order, serve as the hash; the key is already BLAKE3
// output.
size_t KeyHash::operator()(const std::array<uint8_t, 16>& k) const {
  uint64_t h;
  std::memcpy(&h, k.data(), 8);
  return size_t(h);
}

std::array<uint8_t, 16> content_key(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::array<uint8_t, 16> key{};
  // Finalizing with a 16-byte length takes only the first 16 bytes of BLAKE3's output.
  blake3_hasher_finalize(&hasher, key.data(), key.size());
  return key;
}

Work make_work(std::string text, std::string_view repo, std::string_view path, uint32_t start,
               uint32_t end) {
  const std::array<uint8_t, 16> key = content_key(text);
  return make_keyed_work(key, std::move(text), repo, path, start, end);
}

Work make_keyed_work(const std::array<uint8_t, 16>& key, std::string text, std::string_view repo,
                     std::string_view path, uint32_t start, uint32_t end) {
  Work w;
  w.key = key;
  // first_line stops before the first newline and rest begins after it; "a\nb\n" gives "a" and
  // "b\n". With no newline the whole text is first_line and rest stays empty.
  size_t lf = text.find('\n');
  if (lf == std::string::npos) {
    w.first_line = text;
  } else {
    w.first_line = text.substr(0, lf);
    w.rest = text.substr(lf + 1);
  }
  w.meta.hash = w.key;
  w.meta.repo = std::string(repo);
  w.meta.path = std::string(path);
  w.meta.start = start;
  w.meta.end = end;
  w.text = std::move(text);
  return w;
}

std::vector<korvane::index::VisibleDoc> repo_docs(const korvane::index::ShardSet& set,
                                                  std::string_view repo,
                                                  const std::optional<PathSet>& paths) {
  std::vector<korvane::index::VisibleDoc> docs;
  for (korvane::index::VisibleDoc& d : set.visible_docs()) {
    if (paths && !paths->contains(std::string(d.meta.path))) continue;
    std::optional<std::string_view> name;
    // A document whose shard index is out of range gets an empty name, so it matches only an empty
    // repo argument.
    if (d.shard < set.size()) name = set.shard(d.shard).repo_name(d.meta.repo_id);
    if (name.value_or(std::string_view()) != repo) continue;
    docs.push_back(std::move(d));
  }
  return docs;
}

Result<std::vector<Work>> chunk_docs(const korvane::index::ShardSet& set, std::string_view repo,
                                     std::span<const korvane::index::VisibleDoc> docs,
                                     size_t max_chars) {
  // Slots are pre-filled so each parallel task writes only its own element.
  std::vector<Result<std::vector<Work>>> per_doc(docs.size(), std::vector<Work>());
  parallel::for_each(0, docs.size(), [&](size_t i) {
    const korvane::index::VisibleDoc& d = docs[i];
    if (d.shard >= set.size()) {
      per_doc[i] = Error::invalid_data("shard index " + std::to_string(d.shard) + " out of range")
                       .context("read content of " + std::string(d.meta.path));
      return;
    }
    Result<std::string> content = set.shard(d.shard).content(d.docid);
    if (!content.ok()) {
      per_doc[i] =
          std::move(content).error().context("read content of " + std::string(d.meta.path));
      return;
    }
    std::vector<Work> works;
    for (symbols::CodeChunk& c : symbols::chunks(d.meta.lang, d.meta.path, *content, max_chars)) {
      works.push_back(make_work(std::move(c.text), repo, d.meta.path, c.start_line, c.end_line));
    }
    per_doc[i] = std::move(works);
  });
  size_t total = 0;
  // Errors are checked in document order after the join, so the first failing document in the list
  // is reported, not the first to fail in time.
  for (auto& r : per_doc) {
    if (!r.ok()) return std::move(r).error();
    total += r->size();
  }
  // Sized once, and each document's works let go once moved: a whole repository's works (a few
  // hundred bytes each before their texts) are then held once, not up to three times over while
  // the result doubles and the moved-from works wait for the end.
  std::vector<Work> out;
  // The result is reserved once and each document's vector released after its works are moved out.
  out.reserve(total);
  for (auto& r : per_doc) {
    for (Work& w : *r) out.push_back(std::move(w));
    r = std::vector<Work>();
  }
  return out;
}

Result<std::vector<Work>> chunk_repo(const korvane::index::ShardSet& set, std::string_view repo,
                                     size_t max_chars, const std::optional<PathSet>& paths) {
  return chunk_docs(set, repo, repo_docs(set, repo, paths), max_chars);
}

void gather_new_texts(VectorCache& cache, const std::vector<Work>& works, KeySet& considered,
                      std::vector<std::string>& out) {
  for (const Work& w : works) {
    // considered keeps a key from being collected twice. Keys that get or contains finds are
    // skipped, as are texts of the "sessions" repository.
    if (!considered.insert(w.key)) continue;
    if (cache.get(w.key)) continue;
    if (!cache.contains(w.key) && w.meta.repo != "sessions") out.push_back(w.text);
  }
}

Result<std::vector<Vector>> embed_works(VectorCache& cache, const std::vector<Work>& works,
                                        const Embedder& embedder, EmbedReport& report) {
  // A learning embedder observes texts not yet known to the cache before any of them is embedded.
  if (embedder.learns()) {
    KeySet considered;
    std::vector<std::string> observe;
    gather_new_texts(cache, works, considered, observe);
    if (!observe.empty()) KORVANE_TRY_STATUS(embedder.observe(observe));
  }
  // missed starts empty, so every miss in this single call is counted as new.
  KeySet missed;
  KORVANE_ASSIGN_OR_RETURN(std::vector<Vector> out,
                           embed_batch(cache, works, embedder, report, missed));
  cache.flush();
  return out;
}

Result<std::vector<Vector>> embed_batch(VectorCache& cache, const std::vector<Work>& works,
                                        const Embedder& embedder, EmbedReport& report,
                                        KeySet& missed) {
  // Duplicate keys within works count as misses and reuse the first occurrence's unique index. A
  // cache hit on a key that is in missed counts as a miss. Example: keys B, B with B uncached give
  // two misses, one unique text and one embedding. Only uncached keys enter first_of, so a
  // repeated cached key is looked up again and counts as another hit.
  constexpr size_t kCached = SIZE_MAX;
  std::vector<Vector> cached;                         // vectors found in the cache, in work order
  std::vector<size_t> source(works.size(), kCached);  // a miss: its unique index
  std::vector<size_t> unique;                         // the first work of each key to embed
  std::vector<bool> repeat;  // per unique: the key missed in an earlier batch (not new here)
  std::unordered_map<std::array<uint8_t, 16>, size_t, KeyHash> first_of;
  for (size_t i = 0; i < works.size(); ++i) {
    const std::array<uint8_t, 16>& key = works[i].key;
    if (auto it = first_of.find(key); it != first_of.end()) {
      ++report.cas_misses;
      source[i] = it->second;
      continue;
    }
    const bool again = missed.contains(key);
    if (auto v = cache.get(key)) {
      cached.push_back(std::move(*v));
      if (again) {
        ++report.cas_misses;
      } else {
        ++report.cas_hits;
      }
      continue;
    }
    ++report.cas_misses;
    if (!again) missed.insert(key);
    first_of.emplace(key, unique.size());
    source[i] = unique.size();
    unique.push_back(i);
    repeat.push_back(again);
  }
  const size_t dim = embedder.dim();

  // Ceiling division: 0 unique texts give 0 batches. Each batch is embedded in parallel and
  // rejected if its vector count or any vector's size differs from what was asked.
  const size_t n_batches = (unique.size() + kBatch - 1) / kBatch;
  std::vector<Result<std::vector<Vector>>> batches(n_batches, std::vector<Vector>());
  parallel::for_each(0, n_batches, [&](size_t b) {
    size_t from = b * kBatch, to = std::min(unique.size(), from + kBatch);
    std::vector<std::string> texts;
    texts.reserve(to - from);
    for (size_t u = from; u < to; ++u) texts.push_back(works[unique[u]].text);
    Result<std::vector<Vector>> got = embedder.embed(texts);
    if (got.ok() && got->size() != texts.size()) {
      got = Error("embedder returned " + std::to_string(got->size()) + " vectors for " +
                  std::to_string(texts.size()) + " inputs");
    }
    if (got.ok()) {
      for (const Vector& v : *got) {
        if (v.size() != dim) {
          got = Error("embedder returned dim " + std::to_string(v.size()) +
                      " != " + std::to_string(dim));
          break;
        }
      }
    }
    batches[b] = std::move(got);
  });
  std::vector<Vector> fresh;  // per unique
  fresh.reserve(unique.size());
  // Batches are joined in order, so each fresh vector's position equals its unique index. Keys
  // already missed in an earlier call are neither put again nor counted as embedded again.
  for (auto& batch : batches) {
    if (!batch.ok()) return std::move(batch).error();
    for (Vector& v : *batch) {
      const size_t u = fresh.size();
      if (!repeat[u]) {
        cache.put(works[unique[u]].key, v);
        ++report.embedded;
      }
      fresh.push_back(std::move(v));
    }
    batch = std::vector<Vector>();
  }
  if (fresh.size() != unique.size()) {
    return Error("no embedding for chunk in " + works[unique[fresh.size()]].meta.path);
  }

  // Each unique vector is moved to its last user and copied to the others.
  std::vector<size_t> last_use(unique.size(), 0);
  for (size_t i = 0; i < works.size(); ++i) {
    if (source[i] != kCached) last_use[source[i]] = i;
  }
  std::vector<Vector> out;
  out.reserve(works.size());
  size_t next_cached = 0;
  for (size_t i = 0; i < works.size(); ++i) {
    if (source[i] == kCached) {
      // Cached vectors were gathered in work order, so they are consumed with a running index.
      out.push_back(std::move(cached[next_cached++]));
    } else if (last_use[source[i]] == i) {
      out.push_back(std::move(fresh[source[i]]));
    } else {
      out.push_back(fresh[source[i]]);
    }
  }
  return out;
}

// sources gives each merged row its (input segment, row) origin. merged lists input segments, and
// the same position in deleted holds that segment's deleted rows. Example: sources[5] = (3, 7),
// merged[0] = 3 and 7 in deleted[0] put merged row 5 in the result. Segments absent from merged or
// past deleted's end are skipped.
std::set<uint32_t> forwarded_tombstones(const std::vector<std::pair<size_t, uint32_t>>& sources,
                                        const std::vector<size_t>& merged,
                                        const std::vector<std::set<uint32_t>>& deleted) {
  std::map<size_t, size_t> position;
  for (size_t j = 0; j < merged.size(); ++j) position.emplace(merged[j], j);
  std::set<uint32_t> out;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto it = position.find(sources[i].first);
    if (it == position.end() || it->second >= deleted.size()) continue;
    const std::set<uint32_t>& d = deleted[it->second];
    if (!d.empty() && d.contains(sources[i].second)) out.insert(uint32_t(i));
  }
  return out;
}

void log_full_rebuild(size_t repos, uint64_t rows, uint64_t build_ms) {
  log::info(kTarget, "embed full rebuild",
            {{"repos", repos}, {"rows", rows}, {"build_ms", build_ms}});
}

void log_forwarded(size_t forwarded) {
  log::info(kTarget, "tombstones applied to the merged segment after the merge",
            {{"forwarded", forwarded}});
}

void log_compacted(size_t merged, uint64_t rows, uint64_t ms) {
  log::info(kTarget, "semantic segments compacted",
            {{"merged", merged}, {"rows", rows}, {"ms", ms}});
}

void log_incremental(size_t repos, size_t tombstoned, uint64_t appended, uint64_t segment_ms,
                     uint64_t total_ms) {
  log::info(kTarget, "embed incremental",
            {{"repos", repos},
             {"tombstoned", tombstoned},
             {"appended", appended},
             {"segment_ms", segment_ms},
             {"total_ms", total_ms}});
}

uint64_t millis_since(std::chrono::steady_clock::time_point since) {
  auto d = std::chrono::steady_clock::now() - since;
  // A negative duration is reported as 0 rather than cast to a huge unsigned value.
  if (d.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace korvane::embed::pipeline
