// The lexical search: candidate documents from the trigram postings (or a bounded scan), the
// query's filters, parallel verification and scoring, and the ranked cut.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/grams.h"
#include "core/parallel.h"
#include "core/regex_factors.h"
#include "core/verify.h"
#include "index/page_buffer.h"
#include "index/sorted_union.h"
#include "query/engine.h"

namespace korvane::query {
namespace {

// Posting bytes of a literal's trigrams from which their lists are read on the data-parallel pool;
// below it the caller's thread reads them, so that a selective search never starts the pool.
constexpr uint64_t kParallelGramBytes = 256 * 1024;

// Content bytes of candidates that each thread verifying them is given at least: decoding and
// checking them takes a few hundred microseconds, many times what waking (or first starting) a
// pool thread costs. Fewer bytes are verified on fewer threads, a few hundred kilobytes on the
// caller's alone.
constexpr uint64_t kVerifyBytesPerThread = 256 * 1024;

// The threads to verify `cands` on: one per kVerifyBytesPerThread of their content, at least one
// and at most what the pool allows.
template <typename Candidates>
int verify_threads(const Candidates& cands) {
  uint64_t bytes = 0;
  for (const auto& c : cands) bytes += c.meta->size;
  const uint64_t want = bytes / kVerifyBytesPerThread + 1;
  return int(std::min<uint64_t>(want, uint64_t(parallel::max_concurrency())));
}

using Clock = std::chrono::steady_clock;

// Grows the calling thread's page buffer, which each thread decodes its candidates into, to hold
// the largest of `cands` at once (within what it keeps), so that it grows and its pages are
// backed once rather than at every larger document. The buffer is the one the shards' opens read
// through, whose pages it reuses.
template <typename Candidates>
void size_scratch_for(const Candidates& cands) {
  uint64_t largest = 0;
  for (const auto& c : cands) largest = std::max<uint64_t>(largest, c.meta->size);
  index::PageBuffer& scratch = index::thread_page_buffer();
  const size_t want = size_t(std::min<uint64_t>(largest, index::PageBuffer::kKept));
  if (scratch.size() < want) (void)scratch.resize(want);
}

// The sorted, duplicate-free union of sorted, duplicate-free lists.
std::vector<DocAddr> sorted_union(std::vector<std::vector<DocAddr>> lists) {
  return index::sorted_union(std::move(lists));
}

// Intersects lists shortest first (stable among equal lengths), stopping at the first empty
// result.
std::vector<DocAddr> intersect_all(std::vector<std::vector<DocAddr>> lists) {
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<DocAddr> acc = std::move(lists[0]);
  for (size_t i = 1; i < lists.size() && !acc.empty(); ++i) {
    acc = galloping_intersect(acc, lists[i]);
  }
  return acc;
}

// The same over lists held elsewhere: only the shortest is copied.
std::vector<DocAddr> intersect_views(std::vector<std::span<const DocAddr>> lists) {
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<DocAddr> acc(lists[0].begin(), lists[0].end());
  for (size_t i = 1; i < lists.size() && !acc.empty(); ++i) {
    acc = galloping_intersect(acc, lists[i]);
  }
  return acc;
}

struct Candidate {
  DocAddr addr;
  const index::DocView* meta;
};

// The documents that satisfy a pattern's inner-literal condition: each literal through its
// trigram lookup (lightest trigrams first, galloping intersection), conjunctions intersected
// shortest first, disjunctions united. Absent when the condition restricts nothing.
template <typename Lookup>
std::optional<std::vector<DocAddr>> factor_candidates(const verify::Factors& f,
                                                      const Lookup& lookup) {
  using Kind = verify::Factors::Kind;
  switch (f.kind) {
    case Kind::kAll:
      return std::nullopt;
    case Kind::kLiteral:
      return lookup(f.literal);
    case Kind::kAnd: {
      // Single literals first: an empty list ends the conjunction before the costlier parts.
      std::vector<const verify::Factors*> order;
      for (const verify::Factors& s : f.subs) order.push_back(&s);
      std::stable_partition(order.begin(), order.end(),
                            [](const verify::Factors* s) { return s->kind == Kind::kLiteral; });
      std::vector<std::vector<DocAddr>> lists;
      for (const verify::Factors* s : order) {
        auto c = factor_candidates(*s, lookup);
        if (!c) continue;
        if (c->empty()) return std::vector<DocAddr>{};
        lists.push_back(std::move(*c));
      }
      if (lists.empty()) return std::nullopt;
      return intersect_all(std::move(lists));
    }
    case Kind::kOr: {
      std::vector<std::vector<DocAddr>> lists;
      for (const verify::Factors& s : f.subs) {
        auto c = factor_candidates(s, lookup);
        if (!c) return std::nullopt;
        lists.push_back(std::move(*c));
      }
      return sorted_union(std::move(lists));
    }
  }
  return std::nullopt;
}

// One descriptor per shard of `shards`, in order, sharing `rooms` for the short lists they read.
std::vector<index::ShardDescriptor> shard_descriptors(const std::vector<index::Shard>& shards,
                                                      index::ListRooms& rooms) {
  std::vector<index::ShardDescriptor> files;
  files.reserve(shards.size());
  for (const index::Shard& s : shards) files.emplace_back(s, &rooms);
  return files;
}

}  // namespace

std::vector<DocAddr> galloping_intersect(std::span<const DocAddr> a, std::span<const DocAddr> b) {
  std::vector<DocAddr> out;
  if (a.empty() || b.empty()) return out;
  std::span<const DocAddr> drive = a, other = b;
  if (b.size() < a.size()) std::swap(drive, other);
  const size_t n = other.size();
  size_t pos = 0;
  for (const DocAddr& x : drive) {
    if (pos >= n) break;
    // Probe pos, pos + 1, pos + 2, pos + 4, ... until an element not less than x (or the end).
    size_t lo = pos, hi = pos;
    if (other[pos] < x) {
      size_t step = 1, prev = pos;
      while (true) {
        size_t probe = pos + step;
        if (probe >= n) {
          hi = n;
          break;
        }
        if (!(other[probe] < x)) {
          hi = probe;
          break;
        }
        prev = probe;
        step *= 2;
      }
      lo = prev + 1;
    }
    size_t first =
        size_t(std::lower_bound(other.begin() + lo, other.begin() + hi, x) - other.begin());
    if (first < n && other[first] == x) {
      out.push_back(x);
      pos = first + 1;
    } else {
      pos = first;
    }
  }
  return out;
}

std::optional<std::vector<DocAddr>> Engine::gram_candidates(std::string_view text,
                                                            bool ignore_case) const {
  return gram_candidates_in(text, ignore_case, nullptr);
}

std::optional<std::vector<DocAddr>> Engine::gram_candidates_in(
    std::string_view text, bool ignore_case, std::vector<index::ShardDescriptor>* given) const {
  std::vector<Gram> grams = grams::grams_of(text);
  if (grams.empty()) return std::nullopt;
  if (shards_.size() == 0) return std::vector<DocAddr>{};
  // Each trigram's posting lists (every variant, shard by shard) are looked up once, to weigh
  // the trigram, and kept: the kept trigrams' candidates are decoded from them. A trigram whose
  // weight (and maybe documents) the engine's cache holds needs no lookup.
  struct Weighted {
    Gram gram = 0;
    std::vector<index::ShardPostings> lists;
    uint64_t weight = 0;
    std::shared_ptr<const std::vector<DocAddr>> docs;  // from the cache
    bool cached = false;
    // From the previous engine's cache: its documents in the old shards, which `lists` (the added
    // shards' alone) complete.
    std::shared_ptr<const std::vector<DocAddr>> inherited_docs;
    uint64_t inherited_weight = 0;
    size_t found = SIZE_MAX;  // its place among the grams looked up together, if it was
  };
  GramListCache* cache = gram_lists_.get();
  std::vector<Weighted> ws;
  ws.reserve(grams.size());
  const std::vector<index::Shard>& shards = shards_.shards();
  // The lists' lengths (the trigrams' weights) are read through a descriptor of each shard's
  // file when the engine is set so: some 250 reads of four scattered bytes for a long literal,
  // of which only the kept trigrams' lists are read further.
  // The short lists read with their lengths are kept in rooms all the shards' descriptors share,
  // which fill the same pages rather than a block of fresh pages per shard.
  index::ListRooms own_rooms;
  std::vector<index::ShardDescriptor> own_files;
  if (lengths_through_files_ && given == nullptr) own_files = shard_descriptors(shards, own_rooms);
  std::vector<index::ShardDescriptor>& files =
      given != nullptr && given->size() == shards.size() ? *given : own_files;
  const auto file_of = [&](size_t i) { return files.empty() ? nullptr : &files[i]; };
  // Through descriptors and with no cache, the trigrams are looked up together, shard by shard:
  // every walk of a shard's map first, then their lists' lengths in file order, neighbours in
  // one read. Each trigram then takes its lists in the order one-trigram lookups would (and
  // records the damage they would), and only up to the first trigram no shard holds.
  std::vector<index::GramLists> together;
  if (!files.empty() && cache == nullptr) {
    std::vector<std::string> keys;
    for (Gram g : grams) keys.push_back(gram_bytes(g));
    together.reserve(shards.size());
    for (size_t i = 0; i < shards.size(); ++i)
      together.push_back(shards[i].find_grams(keys, ignore_case, &files[i]));
    size_t count = keys.size();
    for (size_t k = 0; k < keys.size(); ++k) {
      if (std::all_of(together.begin(), together.end(),
                      [&](const index::GramLists& f) { return f.begin(k) == f.ends[k]; })) {
        count = k + 1;
        break;
      }
    }
    for (size_t i = 0; i < shards.size(); ++i) {
      shards[i].read_gram_lists(together[i], count, &files[i]);
    }
  }
  std::vector<ByteView> bodies;
  auto look_up_in = [&](Weighted& w, const std::string& bytes, size_t i) {
    bodies.clear();
    if (w.found != SIZE_MAX) {
      shards[i].take_gram_lists(together[i], w.found, bodies);
    } else if (ignore_case) {
      // Every case variant of the trigram, from one walk of the shard's map.
      shards[i].gram_postings_any_case(bytes, bodies, file_of(i));
    } else if (std::optional<ByteView> body = shards[i].gram_postings(bytes, file_of(i))) {
      bodies.push_back(*body);
    }
    for (ByteView body : bodies) {
      w.weight += body.size();
      w.lists.push_back({i, body});
    }
  };
  auto look_up = [&](Weighted& w) {
    const std::string bytes = gram_bytes(w.gram);
    for (size_t i = 0; i < shards.size(); ++i) look_up_in(w, bytes, i);
  };
  // A trigram the previous engine's cache holds: the shards added since are looked up alone.
  const InheritedGramLists* inherited = cache ? inherited_grams_.get() : nullptr;
  auto take_inherited = [&](Weighted& w) {
    if (inherited == nullptr) return false;
    std::optional<GramListCache::Entry> old = inherited->cache->get(w.gram, ignore_case);
    if (!old) return false;
    const std::string bytes = gram_bytes(w.gram);
    for (size_t i : inherited->added) look_up_in(w, bytes, i);
    w.weight += old->weight;
    if (old->docs) {
      w.inherited_docs = std::move(old->docs);
      w.inherited_weight = old->weight;
    } else {
      // Only its weight was kept: it is looked up whole if its documents are wanted.
      w.lists.clear();
    }
    return true;
  };
  for (size_t gi = 0; gi < grams.size(); ++gi) {
    const Gram g = grams[gi];
    Weighted w;
    w.gram = g;
    if (!together.empty()) w.found = gi;
    if (std::optional<GramListCache::Entry> hit =
            cache ? cache->get(g, ignore_case) : std::nullopt) {
      w.weight = hit->weight;
      w.docs = std::move(hit->docs);
      w.cached = true;
    } else if (!take_inherited(w)) {
      look_up(w);
    }
    // A trigram that no shard holds: the text occurs nowhere.
    if (w.weight == 0) {
      if (cache && !w.cached && !shards_.lookup_damage()) cache->put(g, ignore_case, {});
      return std::vector<DocAddr>{};
    }
    ws.push_back(std::move(w));
  }
  std::stable_sort(ws.begin(), ws.end(),
                   [](const Weighted& a, const Weighted& b) { return a.weight < b.weight; });
  // The weights of the trigrams left out are kept too.
  if (cache && !shards_.lookup_damage()) {
    for (size_t i = kMaxLiteralGrams; i < ws.size(); ++i) {
      if (!ws[i].cached) cache->put(ws[i].gram, ignore_case, {ws[i].weight, nullptr});
    }
  }
  if (ws.size() > kMaxLiteralGrams) ws.resize(kMaxLiteralGrams);
  // The kept trigrams' longer lists, which the weighing left in the mapping, are read through
  // the descriptors too: one read each rather than page faults in scattered parts of POSTINGS.
  if (!together.empty()) {
    for (Weighted& w : ws) {
      for (index::ShardPostings& l : w.lists)
        l.body = shards[l.shard].copied_list(l.body, &files[l.shard]);
    }
  }
  // A kept trigram whose documents the cache lacks is looked up now if only its weight was kept.
  for (Weighted& w : ws) {
    if (!w.docs && !w.inherited_docs && w.lists.empty()) {
      w.weight = 0;
      w.found = SIZE_MAX;
      look_up(w);
    }
  }

  // The trigrams' documents are intersected before visibility is applied, which keeps the same
  // documents: a search whose trigrams share no document never works out which are visible.
  // With no cache to keep them for, and few enough bytes for one thread, the trigrams' documents
  // are never held whole: the lists are intersected shard by shard.
  uint64_t bytes = 0;
  // Inherited documents are merged, not decoded: only the added shards' lists are.
  for (const Weighted& w : ws) bytes += w.docs ? 0 : w.weight - w.inherited_weight;
  const bool one_thread = ws.size() == 1 || bytes < kParallelGramBytes;
  if (cache == nullptr && one_thread) {
    std::vector<std::span<const index::ShardPostings>> groups;
    groups.reserve(ws.size());
    for (const Weighted& w : ws) groups.emplace_back(w.lists);
    std::vector<DocAddr> found = shards_.posting_intersection(groups);
    shards_.keep_visible(found);
    return found;
  }
  // Each kept trigram's documents: the cache's, or decoded now and then kept for the next search
  // (shared, not copied).
  std::vector<std::shared_ptr<const std::vector<DocAddr>>> docs(ws.size());
  auto one = [&](size_t i) {
    if (ws[i].docs) {
      docs[i] = ws[i].docs;
    } else if (ws[i].inherited_docs) {
      docs[i] = std::make_shared<const std::vector<DocAddr>>(
          inherited->merge(*ws[i].inherited_docs, shards_.posting_union(ws[i].lists)));
    } else {
      docs[i] = std::make_shared<const std::vector<DocAddr>>(shards_.posting_union(ws[i].lists));
    }
  };
  if (one_thread) {
    for (size_t i = 0; i < ws.size(); ++i) one(i);
  } else {
    parallel::for_each(0, ws.size(), one);
  }
  if (cache && !shards_.lookup_damage()) {
    for (size_t i = 0; i < ws.size(); ++i) {
      if (!ws[i].docs) cache->put(ws[i].gram, ignore_case, {ws[i].weight, docs[i]});
    }
  }
  std::vector<std::span<const DocAddr>> views(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) views[i] = *docs[i];
  std::vector<DocAddr> found = intersect_views(std::move(views));
  shards_.keep_visible(found);
  return found;
}

std::optional<std::vector<DocAddr>> Engine::regex_candidates(std::string_view pattern,
                                                             const verify::Regex& re) const {
  // The pattern's required literals, when it has usable ones (not for a pattern that turns
  // case-insensitive matching on: its literals would be matched by case).
  if (!re.case_insensitive()) {
    if (std::optional<std::vector<std::string>> req = verify::required_literals(pattern)) {
      std::vector<std::vector<DocAddr>> parts;
      bool usable = !req->empty();
      for (const std::string& lit : *req) {
        auto c = gram_candidates(lit, false);
        if (!c) {
          usable = false;
          break;
        }
        parts.push_back(std::move(*c));
      }
      if (usable) return sorted_union(std::move(parts));
    }
  }
  // Otherwise the literals every match contains somewhere in it (case variants included).
  std::optional<verify::Factors> factors = verify::regex_factors(pattern);
  if (!factors) return std::nullopt;
  return factor_candidates(*factors,
                           [this](std::string_view lit) { return gram_candidates(lit, false); });
}

std::optional<std::vector<SearchHit>> Engine::verify_meta(
    const VerifyContext& ctx, size_t shard, uint32_t docid, const index::DocView& meta, size_t cap,
    bool* lines_cut, std::optional<Error>* failure, index::ShardDescriptor* file) const {
  if (shard >= shards_.size()) return std::nullopt;
  // Each thread decodes its candidates into one buffer of its own, kept between calls (and
  // searches) so that a document costs its decompression alone. Nothing in the scoring below
  // waits on the data-parallel pool, so no other verification can run on this thread meanwhile.
  index::PageBuffer& scratch = index::thread_page_buffer();
  struct Trim {
    index::PageBuffer& scratch;
    ~Trim() {
      if (scratch.size() > index::PageBuffer::kKept) (void)scratch.resize(0);
      scratch.trim();
    }
  } trim{scratch};
  const index::Shard& s = shards_.shard(shard);
  std::shared_ptr<const std::string> kept;
  std::string_view text;
  if (verified_) {
    const DocContentKey key{s.identity(), docid, meta.blob};
    kept = verified_->get(key);
    if (!kept) {
      Result<std::string> content = s.content(docid);
      if (!content.ok()) {
        if (failure) *failure = std::move(content).error();
        return std::nullopt;
      }
      kept = std::make_shared<const std::string>(std::move(content).value());
      verified_->put(key, kept);
    }
    text = *kept;
  } else {
    Result<std::string_view> content = s.content_view(docid, scratch, file);
    if (!content.ok()) {
      if (failure) *failure = std::move(content).error();
      return std::nullopt;
    }
    text = *content;
  }
  DocFacts facts;
  facts.repo = repo_name(shard, meta.repo_id);
  facts.path = meta.path;
  facts.size = meta.size;
  facts.lang = meta.lang;
  for (const index::DocAddrSet& defs : ctx.definitions) {
    if (defs.count(DocAddr{shard, docid}) != 0) {
      facts.defines_literal = true;
      break;
    }
  }
  return score_content(ctx, text, facts, cap, lines_cut);
}

std::optional<std::vector<SearchHit>> Engine::verify_doc_lines(const VerifyContext& ctx,
                                                               size_t shard, uint32_t docid,
                                                               size_t cap) const {
  if (shard >= shards_.size()) return std::nullopt;
  std::optional<DocMeta> meta = shards_.shard(shard).doc(docid);
  if (!meta) return std::nullopt;
  index::DocView view{meta->blob, meta->repo_id, meta->path, meta->size, meta->lang};
  return verify_meta(ctx, shard, docid, view, cap, nullptr);
}

SearchResult Engine::search_with_cap_lines(const Query& q, size_t limit, size_t max_docs,
                                           size_t cap_lines, SearchStats* stats) const {
  const Clock::time_point start = Clock::now();
  SearchResult result;
  auto finish = [&]() {
    // A damaged map or posting list met on the way leaves its entries out: the answer could
    // differ from the undamaged index's, so the damage is reported in its place.
    if (!result.unreadable) result.unreadable = shards_.lookup_damage();
    auto elapsed = Clock::now() - start;
    result.took_ms =
        elapsed.count() < 0
            ? 0
            : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return std::move(result);
  };

  // Patterns are compiled up front: a pattern that turns on case-insensitive matching in any
  // flag group (as parsed, not as text) must not restrict candidates by case-sensitive literals.
  std::vector<std::optional<verify::Regex>> compiled;
  compiled.reserve(q.regexes.size());
  for (const std::string& p : q.regexes) {
    Result<verify::Regex> re = verify::compile_regex(p);
    compiled.push_back(re.ok() ? std::optional<verify::Regex>(std::move(re).value())
                               : std::nullopt);
  }

  // Descriptors of the shards' files that the literals' lookups and their definitions read
  // through, opened once for the whole search (see read_lengths_through_files).
  index::ListRooms rooms;
  std::vector<index::ShardDescriptor> files;
  if (lengths_through_files_ && !q.literals.empty())
    files = shard_descriptors(shards_.shards(), rooms);
  std::vector<index::ShardDescriptor>* through = files.empty() ? nullptr : &files;

  // Candidate lists of the literals, then of the patterns.
  std::vector<std::vector<DocAddr>> lists;
  std::vector<std::optional<uint64_t>> lit_freq(q.literals.size());
  std::vector<std::optional<uint64_t>> pat_freq(q.regexes.size());
  for (size_t i = 0; i < q.literals.size(); ++i) {
    auto c = gram_candidates_in(q.literals[i].text, q.literals[i].ignore_case, through);
    if (!c) continue;
    lit_freq[i] = c->size();
    lists.push_back(std::move(*c));
  }
  for (size_t i = 0; i < q.regexes.size(); ++i) {
    if (!compiled[i]) continue;
    std::optional<std::vector<DocAddr>> u = regex_candidates(q.regexes[i], *compiled[i]);
    if (!u) continue;
    pat_freq[i] = u->size();
    lists.push_back(std::move(*u));
  }

  // The visible documents: a scan walks their list; candidates from postings need only the
  // summary, their records being read one by one. The corpus size comes from whichever of the two
  // is there. Postings that leave no candidate need neither: nothing is scored.
  const bool lists_were_empty = lists.empty();
  std::vector<DocAddr> inter;
  if (!lists_were_empty) inter = intersect_all(std::move(lists));
  const bool none = !lists_were_empty && inter.empty();
  const index::VisibleSummary* summary = lists_were_empty || none ? nullptr : shards_.summary();
  const index::VisibleCache* cache = summary || none ? nullptr : &shards_.cache();
  const auto [n_docs, avg_len] = none ? std::pair<size_t, double>(0, 1.0) : corpus_size();

  std::vector<Candidate> cands;
  // The records of candidates read one by one (with a summary): room for all of them is reserved
  // before the first, so the candidates' pointers stay valid.
  std::vector<index::DocView> records;
  uint64_t fill = 1;
  if (lists_were_empty) {
    // Unrestricted scan of the visible documents, bounded by raw bytes.
    uint64_t bytes = 0;
    for (const index::VisibleDoc& d : cache->docs) {
      if (!filters_pass(q, d.shard, d.meta)) continue;
      if (bytes >= kScanByteBudget) {
        result.truncated = true;
        result.docs_cut = true;
        break;
      }
      cands.push_back({DocAddr{d.shard, d.docid}, &d.meta});
      bytes += d.meta.size;
    }
    fill = std::max<uint64_t>(cands.size(), 1);
  } else if (none) {
    // fill stays 1: the size of the empty intersection, at least one.
  } else if (summary != nullptr) {
    fill = std::max<uint64_t>(inter.size(), 1);
    // With a summary every path is valid UTF-8: the record as stored is the one the
    // visible list would hold.
    records.reserve(inter.size());
    for (const DocAddr& a : inter) {
      if (a.shard >= shards_.size() || !summary->contains(a.shard, a.docid)) continue;
      std::optional<index::DocView> meta = shards_.shard(a.shard).doc_view(a.docid);
      if (!meta) continue;
      records.push_back(*meta);
      if (filters_pass(q, a.shard, records.back())) cands.push_back({a, &records.back()});
    }
  } else {
    fill = std::max<uint64_t>(inter.size(), 1);
    // The visible list is in (shard, docid) order like the candidates: walk it forward to find
    // each candidate's record without decoding it again.
    auto it = cache->docs.begin();
    for (const DocAddr& a : inter) {
      if (a.shard >= shards_.size()) continue;
      it = std::lower_bound(it, cache->docs.end(), a, [](const index::VisibleDoc& d, DocAddr x) {
        return DocAddr{d.shard, d.docid} < x;
      });
      if (it == cache->docs.end()) break;
      if (it->shard != a.shard || it->docid != a.docid) continue;  // not visible
      if (filters_pass(q, a.shard, it->meta)) cands.push_back({a, &it->meta});
    }
  }

  VerifyContext ctx;
  ctx.query = &q;
  for (const auto& f : lit_freq) ctx.literal_freqs.push_back(f.value_or(fill));
  for (const auto& f : pat_freq) ctx.pattern_freqs.push_back(f.value_or(fill));

  if (stats != nullptr) {
    stats->scanned = lists_were_empty;
    stats->candidates = cands.size();
  }
  result.scanned = lists_were_empty;
  if (cands.size() > max_docs) {
    result.truncated = true;
    result.docs_cut = true;
    cands.resize(max_docs);
  }
  result.docs_searched = cands.size();

  for (auto& re : compiled) {
    if (!re) return finish();
    ctx.patterns.push_back(std::move(*re));
  }
  ctx.definitions.reserve(q.literals.size());
  for (const Literal& lit : q.literals) {
    index::DocAddrSet defs;
    if (!lit.text.empty() && none) {
      // No candidate to mark, but the definitions are looked up as ever (when anything is
      // visible), so that a damaged symbol list is met and reported all the same.
      if (shards_.any_visible())
        for (size_t i = 0; i < shards_.size(); ++i)
          (void)shards_.shard(i).symbol_postings(lit.text, through ? &files[i] : nullptr);
    } else if (!lit.text.empty()) {
      const index::VisibleIds& visible = summary ? summary->ids : cache->ids;
      for (const index::VisibleSymbol& s :
           shards_.symbol_postings_visible(lit.text, visible, through)) {
        defs.insert(DocAddr{s.shard, s.docid});
      }
    }
    ctx.definitions.push_back(std::move(defs));
  }
  ctx.n = double(std::max<size_t>(n_docs, 1));
  ctx.avg_len = avg_len;

  if (stats != nullptr) stats->verified = cands.size();
  // Candidates met once the budget is spent are left out; one whose pattern search the budget
  // may have cut counts as cut too.
  const verify::WorkBudget budget(verify_time_budget_);
  ctx.budget = &budget;
  std::atomic<bool> out_of_time{false};
  const size_t cap = cap_lines >= 2 ? cap_lines : 1;
  std::vector<std::optional<std::vector<SearchHit>>> per_doc(cands.size());
  // One flag per candidate (no shared writes): the document's lines were cut at the per-term
  // occurrence limit while the line cap allowed more.
  std::vector<char> cut(cands.size(), 0);
  std::vector<std::optional<Error>> failed(cands.size());
  // The candidates' frames are copied through the search's descriptors when this thread verifies
  // them all (a descriptor serves one thread).
  const int threads = cands.size() < kParallelVerifyMin ? 1 : verify_threads(cands);
  const bool one_thread = threads == 1;
  auto verify_one = [&](size_t i) {
    if (budget.spent()) {
      out_of_time.store(true, std::memory_order_relaxed);
      return;
    }
    bool lines_cut = false;
    const size_t shard = cands[i].addr.shard;
    index::ShardDescriptor* file = one_thread && shard < files.size() ? &files[shard] : nullptr;
    per_doc[i] = verify_meta(ctx, shard, cands[i].addr.docid, *cands[i].meta, cap, &lines_cut,
                             &failed[i], file);
    cut[i] = lines_cut;
    if (!ctx.patterns.empty() && budget.spent()) out_of_time.store(true, std::memory_order_relaxed);
  };
  if (!one_thread) {
    parallel::Arena(threads).execute([&] { parallel::for_each(0, cands.size(), verify_one); });
  } else {
    if (!verified_) size_scratch_for(cands);
    for (size_t i = 0; i < cands.size(); ++i) verify_one(i);
  }
  for (size_t i = 0; i < per_doc.size(); ++i) {
    if (failed[i] && !result.unreadable) result.unreadable = std::move(failed[i]);
    auto& hits = per_doc[i];
    if (!hits || hits->empty()) continue;
    if (cut[i]) result.truncated = true;
    if (cap_lines >= 2) {
      for (SearchHit& h : *hits) result.hits.push_back(std::move(h));
    } else {
      result.hits.push_back(std::move(hits->back()));
    }
  }
  if (out_of_time.load()) {
    result.out_of_time = true;
    result.truncated = true;
  }
  sort_hits(result.hits);
  if (result.hits.size() > limit) {
    result.truncated = true;
    result.hits_cut = true;
    result.hits.resize(limit);
  }
  return finish();
}

}  // namespace korvane::query
