/*
 * Tests how the model learns from text. compute_update is checked against fixed golden components
 * and against a slow reference that rebuilds each term's update by scanning every token at each
 * offset. apply_term's counting, summing, cancelling and component cap are checked against a
 * std::map merge on random lists. The cap pass is checked with snapshot terms, then the embedder
 * is driven end to end: observing twice must double each value, and thread count and batching must
 * not change a single byte.
 */
#include "embed/rindex_observe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/file_util.h"
#include "core/parallel.h"
#include "core/temp_dir.h"
#include "embed/ri_labels.h"
#include "embed/ri_tokenizer.h"
#include "embed/rindex_embedder.h"

namespace korvane::embed {
namespace {

// Copies the entry's components into a vector so EXPECT_EQ can compare it with a plain list; an
// absent term gives an empty list.
std::vector<Comp> comps_of(const Model& m, std::string_view term) {
  auto e = m.vocab.get(term);
  if (!e) return {};
  return {e->comps.begin(), e->comps.end()};
}

// Each value is ±0.5, the 1/(1+1) weight of distance one. beta has 16 components, two labels'
// worth, because alpha and the pair term are both at its left. The pair term gets exactly alpha's
// list, so it sees beta from the same position alpha does.
TEST(RindexObserve, GoldenAlphaBeta) {
  Model m;
  std::vector<TextUpdate> ups;
  ups.push_back(compute_update("alpha beta"));
  EXPECT_EQ(ups[0].terms, (std::vector<std::string>{"alpha", "beta", "alpha beta"}));
  EXPECT_EQ(ups[0].shards, (std::vector<uint16_t>{11, 7, 3}));
  m.apply_batch(std::move(ups));
  // Computed once from labels and permutations made with Debian's b3sum.
  const std::vector<Comp> alpha = {{7, 0.5f},    {651, -0.5f},  {896, -0.5f}, {1137, 0.5f},
                                   {1545, 0.5f}, {1633, -0.5f}, {1664, 0.5f}, {1975, -0.5f}};
  EXPECT_EQ(m.vocab.get("alpha")->count, 1u);
  EXPECT_EQ(comps_of(m, "alpha"), alpha);
  EXPECT_EQ(comps_of(m, "alpha beta"), alpha);
  const std::vector<Comp> beta = {{134, -0.5f},  {141, -0.5f},  {187, -0.5f},  {293, -0.5f},
                                  {311, -0.5f},  {403, 0.5f},   {535, 0.5f},   {588, -0.5f},
                                  {925, -0.5f},  {1092, 0.5f},  {1148, 0.5f},  {1237, -0.5f},
                                  {1280, -0.5f}, {1671, -0.5f}, {1941, -0.5f}, {2017, -0.5f}};
  EXPECT_EQ(comps_of(m, "beta"), beta);
  EXPECT_EQ(m.vocab.len(), 3u);
}

// Empty and punctuation-only texts give no terms. A lone term has no neighbour inside the text's
// positions, so its update is empty.
TEST(RindexObserve, ComputeUpdateEdges) {
  EXPECT_TRUE(compute_update("").terms.empty());
  EXPECT_TRUE(compute_update("-- ;; ").terms.empty());
  TextUpdate one = compute_update("hello");
  ASSERT_EQ(one.terms, std::vector<std::string>{"hello"});
  EXPECT_TRUE(one.update(0).empty());
  // A repeated term is one element holding the contexts of every occurrence.
  TextUpdate rep = compute_update("foo bar foo");
  EXPECT_EQ(rep.terms, (std::vector<std::string>{"foo", "bar", "foo bar", "bar foo"}));
  // Every occurrence's contributions are folded into one list, so dims must be strictly increasing
  // with no duplicates.
  for (size_t t = 0; t < rep.terms.size(); ++t) {
    auto u = rep.update(t);
    for (size_t i = 1; i < u.size(); ++i) ASSERT_LT(u[i - 1].dim, u[i].dim);
  }
}

// The update as the plain reading of the algorithm computes it: one list per term, appended in
// token order, stable-sorted by dim and folded with running sums.
TextUpdate reference_update(std::string_view text) {
  // idx maps each token to its term's index in first-seen order, which must match compute_update's
  // order of terms. The linear find is quadratic but plain.
  TextUpdate out;
  std::vector<RiToken> toks = tokenize(text);
  std::vector<size_t> idx;
  for (const RiToken& t : toks) {
    auto it = std::find(out.terms.begin(), out.terms.end(), t.term);
    idx.push_back(size_t(it - out.terms.begin()));
    if (it == out.terms.end()) out.terms.push_back(t.term);
  }
  // npos is one past the highest position. A neighbour position outside [0, npos) is skipped; one
  // inside it with no token simply matches nothing below.
  uint32_t npos = 0;
  for (const RiToken& t : toks) npos = std::max(npos, t.pos + 1);
  std::vector<std::vector<Comp>> acc(out.terms.size());
  for (size_t k = 0; k < toks.size(); ++k) {
    for (int d = 1; d <= 3; ++d) {
      for (int side : {-1, 1}) {
        int64_t p = int64_t(toks[k].pos) + side * d;
        if (p < 0 || p >= int64_t(npos)) continue;
        const auto& perm = side < 0 ? permutations().left : permutations().right;
        // Every token at position p counts, so tokens sharing a position each add their own label.
        for (size_t u = 0; u < toks.size(); ++u) {
          if (toks[u].pos != uint32_t(p)) continue;
          for (const LabelPair& lp : compute_label(toks[u].term).pairs) {
            // The weight is multiplied by 1/(d+1) before the sign, in this order, because the test
            // compares float bits. For example, d = 2 with weight 1 gives ±1/3.
            acc[idx[k]].push_back(
                {perm[lp.dim], lp.sign * (toks[u].weight * (1.0f / (float(d) + 1.0f)))});
          }
        }
      }
    }
  }
  for (size_t i = 0; i < acc.size(); ++i) {
    // A stable sort keeps token order within a dim, so the running sums add in the same order and
    // give the same bits.
    std::stable_sort(acc[i].begin(), acc[i].end(),
                     [](const Comp& a, const Comp& b) { return a.dim < b.dim; });
    std::vector<Comp> folded;
    for (const Comp& c : acc[i]) {
      if (!folded.empty() && folded.back().dim == c.dim) {
        folded.back().value = folded.back().value + c.value;
      } else {
        folded.push_back(c);
      }
    }
    out.comps.insert(out.comps.end(), folded.begin(), folded.end());
    // starts holds each term's end offset into comps; term i's update runs from the previous end
    // to this one.
    out.starts.push_back(uint32_t(out.comps.size()));
    out.shards.push_back(uint16_t(shard_of(out.terms[i])));
  }
  return out;
}

TEST(RindexObserve, ComputeUpdateMatchesThePlainAlgorithm) {
  std::vector<std::string> texts = {
      "alpha beta", "parseXMLRequest2 IOError x2 getX", "a b c d e f g h i j k l m n o p",
      "int read(int fd, void *buf, size_t n) { return read(fd, buf, n); } read read read",
      "struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *) ai->ai_addr;"};
  // Each text again in the other order, and the shortest after a far longer one: a thread's
  // working room, left larger by the text before, must not leak into the next text's update.
  texts.insert(texts.end(), texts.rbegin(), texts.rend());
  // Builds 500 words, 97 of them repeated, to leave a thread's working room large before the short
  // "alpha beta".
  std::string longer;
  for (int i = 0; i < 500; ++i)
    longer += "w" + std::to_string(i % 97) + " v" + std::to_string(i) + " ";
  texts.push_back(longer);
  texts.push_back("alpha beta");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    TextUpdate got = compute_update(text), want = reference_update(text);
    EXPECT_EQ(got.terms, want.terms);
    EXPECT_EQ(got.shards, want.shards);
    EXPECT_EQ(got.comps, want.comps);
    EXPECT_EQ(got.starts, want.starts);
  }
}

TEST(RindexObserve, ApplyTermCountsMergesCancelsAndCaps) {
  EntryMap map;
  TermSet removed;
  size_t fresh = 0;
  // An empty update still creates the entry with count 1. fresh becomes 1 because there is no
  // snapshot to show the term; later calls for the same term leave it alone.
  apply_term(map, removed, nullptr, "t", {}, fresh);
  EXPECT_EQ(map["t"].count, 1u);
  EXPECT_TRUE(map["t"].comps.empty());
  EXPECT_EQ(fresh, 1u);
  apply_term(map, removed, nullptr, "t", std::vector<Comp>{{3, 1.0f}, {9, 0.5f}}, fresh);
  // At dim 3, 1.0 + -1.0 is exactly 0, so the component is dropped, not kept as zero.
  apply_term(map, removed, nullptr, "t", std::vector<Comp>{{1, 2.0f}, {3, -1.0f}}, fresh);
  EXPECT_EQ(map["t"].count, 3u);
  EXPECT_EQ(map["t"].comps, (CompList{{1, 2.0f}, {9, 0.5f}}));  // 3 cancelled
  EXPECT_EQ(fresh, 1u);
  // 129 components of equal magnitude: the highest dim goes.
  std::vector<Comp> many;
  // All magnitudes are 1 with alternating signs. Ties go to the smaller dim, so dim 128 is cut and
  // 127 is last.
  for (uint32_t d = 0; d < 129; ++d) many.push_back({d, (d % 2) ? -1.0f : 1.0f});
  apply_term(map, removed, nullptr, "u", many, fresh);
  ASSERT_EQ(map["u"].comps.size(), 128u);
  EXPECT_EQ(map["u"].comps.back().dim, 127u);
  // Larger magnitudes win over smaller dims.
  many[128].value = 3.0f;
  apply_term(map, removed, nullptr, "v", many, fresh);
  EXPECT_EQ(map["v"].comps.back(), (Comp{128, 3.0f}));
  EXPECT_EQ(map["v"].comps[126].dim, 126u);
}

// The plain statement of a merge of lists in dim order: sums by dim, exact zeros dropped, then
// the kMaxComps largest magnitudes (by bit pattern, ties to the smaller dim) in dim order.
std::vector<Comp> plain_merge(const std::vector<Comp>& entry, const std::vector<Comp>& update) {
  std::map<uint32_t, float> sum;
  // Entry values are copied as they are; update values are added to them, or to 0.0f for a dim not
  // yet present.
  for (const Comp& c : entry) sum[c.dim] = c.value;
  for (const Comp& c : update) {
    auto it = sum.find(c.dim);
    if (it == sum.end()) {
      sum[c.dim] = 0.0f + c.value;
    } else {
      it->second = it->second + c.value;
    }
  }
  std::vector<Comp> out;
  for (const auto& [dim, value] : sum) {
    if (value != 0.0f) out.push_back({dim, value});
  }
  // With the sign bit cleared, the bit patterns of finite floats order as their absolute values
  // do, so this compares magnitudes exactly.
  auto magnitude = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b & 0x7fffffffu;
  };
  // Only past the cap: sort by magnitude descending, ties to the smaller dim, cut, then restore
  // dim order.
  if (out.size() > kMaxComps) {
    std::sort(out.begin(), out.end(), [&](const Comp& a, const Comp& b) {
      return magnitude(a.value) != magnitude(b.value) ? magnitude(a.value) > magnitude(b.value)
                                                      : a.dim < b.dim;
    });
    out.resize(kMaxComps);
    std::sort(out.begin(), out.end(), [](const Comp& a, const Comp& b) { return a.dim < b.dim; });
  }
  return out;
}

TEST(RindexObserve, ApplyTermMatchesAPlainMergeOnRandomLists) {
  // A fixed seed makes any failing round replay.
  std::mt19937 rng(20261214);
  // Values of a few magnitudes (many ties at the cut), of magnitudes apart only in their lowest
  // mantissa bits, and pairs that cancel.
  auto value = [&](int kind) -> float {
    switch (kind) {
      case 0:
        return float(int(rng() % 5) - 2) * 0.25f;
      case 1: {
        uint32_t bits = 0x3f000000u | (rng() & 0xffu) | (rng() & 0x80000000u);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      default:
        // Multiples of 1/64 sum exactly, so opposite values cancel to an exact zero.
        return float(int(rng() % 2001) - 1000) / 64.0f;
    }
  };
  auto random_list = [&](size_t n, int kind) {
    std::vector<Comp> l;
    // Sorted, unique dims (the first of each kept) and no zeros, the shape compute_update
    // produces.
    for (size_t k = 0; k < n; ++k) l.push_back({uint32_t(rng() % kRiDim), value(kind)});
    std::sort(l.begin(), l.end(), [](const Comp& a, const Comp& b) { return a.dim < b.dim; });
    l.erase(std::unique(l.begin(), l.end(),
                        [](const Comp& a, const Comp& b) { return a.dim == b.dim; }),
            l.end());
    std::erase_if(l, [](const Comp& c) { return c.value == 0.0f; });
    return l;
  };
  TermSet removed;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    const int kind = round % 3;
    EntryMap map;
    size_t fresh = 0;
    std::vector<Comp> want;
    // Four updates accumulate on one term and are compared after each step, so cuts from earlier
    // steps feed later merges.
    for (int step = 0; step < 4; ++step) {
      // Up to 299 components, often past the cap after merging.
      const std::vector<Comp> update = random_list(rng() % 300, kind);
      want = plain_merge(want, update);
      apply_term(map, removed, nullptr, "t", update, fresh);
      ASSERT_EQ(std::vector<Comp>(map["t"].comps.begin(), map["t"].comps.end()), want);
    }
  }
}

TEST(RindexObserve, ApplyTermMergesAnUnsortedListAsStored) {
  // A list converted from a legacy file keeps its stored order, which the merge walks as it is.
  EntryMap map;
  TermSet removed;
  size_t fresh = 0;
  map["t"] = Entry{{{5, 1.0f}, {2, 1.0f}}, 1};
  // A two-pointer walk over stored (5, 2) and update (2, 5) goes like this. Update 2 comes first,
  // then 5 meets 5 and sums to 2.0, and the stored 2 left over is appended, so dim 2 appears
  // twice.
  apply_term(map, removed, nullptr, "t", std::vector<Comp>{{2, 1.0f}, {5, 1.0f}}, fresh);
  EXPECT_EQ(map["t"].comps, (CompList{{2, 1.0f}, {5, 2.0f}, {2, 1.0f}}));
}

TEST(RindexObserve, EnforceCapDropsFewestCountsThenTerm) {
  Model m;
  m.cap = 2;
  std::vector<TextUpdate> ups;
  for (int i = 0; i < 5; ++i) ups.push_back(compute_update("alpha"));
  ups.push_back(compute_update("gamma"));
  ups.push_back(compute_update("beta"));
  // alpha ends with count 5, while beta and gamma have 1 each.
  m.apply_batch(std::move(ups));
  m.enforce_cap();
  // Cap 2 drops one count-1 term. At equal counts the smaller bytes go, and "beta" < "gamma", so
  // beta is dropped.
  EXPECT_EQ(m.vocab.len(), 2u);
  EXPECT_TRUE(m.vocab.get("alpha"));
  EXPECT_TRUE(m.vocab.get("gamma"));
  EXPECT_FALSE(m.vocab.get("beta"));
}

TEST(RindexObserve, CapHidesSnapshotTermsUntilObservedAgain) {
  TempDir dir;
  Model m;
  std::vector<TextUpdate> ups;
  ups.push_back(compute_update("alpha beta"));
  ups.push_back(compute_update("alpha"));
  m.apply_batch(std::move(ups));
  ASSERT_TRUE(m.save_snapshot(dir / "m.rimodel").ok());
  m.cap = 2;  // alpha 2, beta 1, "alpha beta" 1
  // beta and "alpha beta" tie at count 1. "alpha beta" has the smaller bytes and is dropped,
  // recorded in removed so its snapshot entry stays hidden.
  m.enforce_cap();
  EXPECT_EQ(m.vocab.len(), 2u);
  EXPECT_FALSE(m.vocab.get("alpha beta"));
  EXPECT_TRUE(m.vocab.removed.contains("alpha beta"));
  m.cap = 10;
  std::vector<TextUpdate> again;
  again.push_back(compute_update("alpha beta"));
  m.apply_batch(std::move(again));
  // A term in removed starts empty rather than from its snapshot entry. alpha instead continues
  // from the snapshot's 2.
  EXPECT_EQ(m.vocab.get("alpha beta")->count, 1u);  // starts afresh, not from the snapshot
  EXPECT_EQ(m.vocab.get("alpha")->count, 3u);       // copied from the snapshot, then counted
  EXPECT_EQ(m.vocab.len(), 3u);
}

TEST(RindexObserve, ObserveTwiceDoublesAndCountsTexts) {
  TempDir dir;
  auto e = *RandomIndexingEmbedder::open(dir.path());
  ASSERT_TRUE(e->observe(std::vector<std::string>{"parseXMLRequest reads the body"}).ok());
  auto first = e->with_model([](const Model& m) {
    return std::vector<Comp>(m.vocab.get("xml")->comps.begin(), m.vocab.get("xml")->comps.end());
  });
  // The same text gives the same update again, and x + x is exactly 2x, so the comparison below is
  // exact. "!!" yields no terms but still counts as a text, making 3.
  ASSERT_TRUE(e->observe(std::vector<std::string>{"parseXMLRequest reads the body", "!!"}).ok());
  e->with_model([&](const Model& m) {
    EXPECT_EQ(m.texts, 3u);
    auto x = m.vocab.get("xml");
    EXPECT_EQ(x->count, 2u);
    ASSERT_EQ(x->comps.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(x->comps[i].dim, first[i].dim);
      EXPECT_EQ(x->comps[i].value, first[i].value * 2.0f);
    }
  });
  EXPECT_EQ(*e->texts_seen(), 3u);
}

// Sums in a fixed order: one worker or eight give the same bits.
TEST(RindexObserve, SameResultsWithOneAndEightThreads) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    texts.push_back("int read_block" + std::to_string(i % 37) +
                    "(struct device *dev, size_t n) {\n" + "  return dev->ops->read(dev, buf" +
                    std::to_string(i % 11) + ", n);\n}");
  }
  auto run = [&](int threads) {
    TempDir dir;
    auto e = *RandomIndexingEmbedder::open(dir.path());
    std::vector<Vector> vecs;
    // Observing and embedding run inside an arena of the given thread count. Both the vectors and
    // the saved file's bytes are compared.
    parallel::Arena arena(threads);
    arena.execute([&] {
      EXPECT_TRUE(e->observe(texts).ok());
      vecs = *e->embed(std::span<const std::string>(texts.data(), 50));
    });
    EXPECT_TRUE(e->save_now().ok());
    return std::make_pair(vecs, *read_file(e->path()));
  };
  auto a = run(1);
  auto b = run(8);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
}

// Texts observed in one call of many batches (each batch's updates computed while the one before
// is applied) give the model of the same texts observed a batch at a time, bit for bit.
TEST(RindexObserve, ManyBatchesAtOnceMatchOneBatchAtATime) {
  std::vector<std::string> texts;
  // This makes 3 * 64 + 17 = 209 texts, so whole-batch, 64-text and single-text parts all end on a
  // partial batch. The cap of 150 is below the vocabulary these texts produce.
  for (size_t i = 0; i < 3 * kObserveBatch + 17; ++i) {
    texts.push_back("fn handle_" + std::to_string(i % 41) + "(req: Request" +
                    std::to_string(i % 13) + ") -> Response { route(req, " +
                    std::to_string(i % 29) + ") }");
  }
  auto model_file = [&](size_t part) {
    TempDir dir;
    auto e = *RandomIndexingEmbedder::open_with_cap(dir.path(), 150);
    for (size_t at = 0; at < texts.size(); at += part) {
      const size_t end = std::min(texts.size(), at + part);
      // The second argument is true only for the part that ends the texts.
      EXPECT_TRUE(
          e->observe_part(std::span(texts).subspan(at, end - at), end == texts.size()).ok());
    }
    EXPECT_TRUE(e->save_now().ok());
    return *read_file(e->path());
  };
  const std::string whole = model_file(texts.size());
  EXPECT_EQ(model_file(kObserveBatch), whole);
  EXPECT_EQ(model_file(1), whole);
}

}  // namespace
}  // namespace korvane::embed
