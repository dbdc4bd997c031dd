/*
 * Tests embed_text on small models that model_of builds from sample texts. The norm and all_zero
 * helpers check for a unit-length or empty result. The cases cover the threshold formula, inputs
 * that yield nothing, unknown terms, frequent terms, the first-line split, a zero text count and
 * out-of-range dims.
 */
#include "embed/rindex_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embed/ri_labels.h"
#include "embed/rindex_observe.h"

namespace korvane::embed {
namespace {

// texts is set to the number of sample texts, so the threshold and the logarithm factor follow the
// sample size.
Model model_of(std::initializer_list<const char*> texts) {
  Model m;
  std::vector<TextUpdate> ups;
  for (const char* t : texts) ups.push_back(compute_update(t));
  m.texts = texts.size();
  m.apply_batch(std::move(ups));
  return m;
}

float norm(const std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

bool all_zero(const std::vector<float>& v) {
  for (float x : v)
    if (x != 0.0f) return false;
  return true;
}

TEST(RindexEmbedding, Threshold) {
  EXPECT_EQ(frequency_threshold(0), 100u);
  // Integer arithmetic: 252*2/5 is 100, and 253*2/5 is 101.
  EXPECT_EQ(frequency_threshold(252), 100u);
  EXPECT_EQ(frequency_threshold(253), 101u);
  EXPECT_EQ(frequency_threshold(1000), 400u);
}

TEST(RindexEmbedding, EmptyAndSymbolTextsAreZero) {
  Model m = model_of({"alpha beta"});
  // No token from these inputs adds anything. "\n" splits into two empty segments, and both are
  // skipped.
  for (const char* t : {"", " ;; -- ", "\n", "a 1 2"}) {
    SCOPED_TRACE(t);
    std::vector<float> v = embed_text(m, t);
    ASSERT_EQ(v.size(), kRiDim);
    EXPECT_TRUE(all_zero(v));
  }
}

TEST(RindexEmbedding, UnknownSingleTermIsItsScaledLabel) {
  Model empty;
  std::vector<float> v = embed_text(empty, "zebra");
  // Eight entries of +-0.625 normalised: +-1/sqrt(8).
  const Label l = label_cached("zebra");
  // 0.625 is the first-line weight 2.5 times the label factor 0.25.
  const float want = 0.625f / std::sqrt(8.0f * 0.625f * 0.625f);
  for (const LabelPair& p : l.pairs) EXPECT_EQ(v[p.dim], p.sign * want);
  EXPECT_NEAR(norm(v), 1.0f, 1e-6f);
}

TEST(RindexEmbedding, FrequentTermsAreLeftOut) {
  Model m = model_of({"common"});
  Entry& e = m.vocab.shards[shard_of("common")]["common"];
  // With one text the threshold is its floor of 100, and a count must exceed it to be dropped.
  e.count = 100;  // at the threshold: kept
  EXPECT_FALSE(all_zero(embed_text(m, "common")));
  e.count = 101;
  EXPECT_TRUE(all_zero(embed_text(m, "common")));
}

TEST(RindexEmbedding, LinesAndDeterminism) {
  Model m = model_of({"open the socket file", "close the socket", "socket file read"});
  const std::vector<float> one = embed_text(m, "socket file");
  // The trailing newline leaves an empty rest, which is skipped, so the vectors match exactly.
  EXPECT_EQ(one, embed_text(m, "socket file\n"));
  EXPECT_EQ(one, embed_text(m, "socket file"));
  // The split moves "file" into rest, where its weight is 1.0 instead of 2.5.
  EXPECT_NE(one, embed_text(m, "socket\nfile"));
  EXPECT_NEAR(norm(one), 1.0f, 1e-6f);
  EXPECT_NEAR(norm(embed_text(m, "x\nclose the socket")), 1.0f, 1e-6f);
}

TEST(RindexEmbedding, NoTextsMeansLabelsOnly) {
  Model m = model_of({"alpha beta", "alpha gamma"});
  m.texts = 0;  // ln(0/count + 1) = 0
  // With a zero factor every context term adds zero, leaving the same labels an empty model gives.
  EXPECT_EQ(embed_text(m, "alpha beta"), embed_text(Model{}, "alpha beta"));
  m.texts = 2;
  EXPECT_NE(embed_text(m, "alpha beta"), embed_text(Model{}, "alpha beta"));
}

TEST(RindexEmbedding, DimensionsOutsideTheVectorAreSkipped) {
  Model m;
  m.texts = 3;
  // The dims past the first may lie beyond the vector. The bound check in add_segment drops those,
  // while dim 7 still lands.
  m.vocab.shards[shard_of("broken")]["broken"] = Entry{{{7, 1.0f}, {2048, 5.0f}, {90000, 1.0f}}, 1};
  std::vector<float> v = embed_text(m, "broken");
  ASSERT_EQ(v.size(), kRiDim);
  EXPECT_NE(v[7], 0.0f);
}

}  // namespace
}  // namespace korvane::embed
