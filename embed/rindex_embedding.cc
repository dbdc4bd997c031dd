/*
 * Turns text into a vector of kRiDim floats. The text splits at its first newline, and each
 * non-empty side goes through add_segment with its own weight. For each token that is not too
 * frequent, add_segment adds a quarter-weighted label, then the term's context vector scaled to
 * unit length and weighted by log(n/count+1). The summed vector is then scaled to unit length.
 */
#include "embed/rindex_embedding.h"

#include <cmath>

#include "embed/ri_labels.h"
#include "embed/ri_tokenizer.h"

namespace korvane::embed {
namespace {

constexpr float kFirstLineWeight = 2.5f;
constexpr float kRestWeight = 1.0f;
constexpr float kLabelFactor = 0.25f;

void add_segment(const Model& model, std::string_view segment, float seg_weight, uint64_t thr,
                 std::vector<float>& v) {
  const uint64_t n = model.texts;
  for (const RiToken& tok : tokenize(segment)) {
    std::optional<EntryView> entry = model.vocab.get(tok.term);
    // Only known terms above the threshold are dropped, and they lose their label too. Unknown
    // terms pass through and add their label alone.
    if (entry && entry->count > thr) continue;
    const float w = tok.weight * seg_weight;
    const Label label = label_cached(tok.term);
    for (const LabelPair& p : label.pairs) v[p.dim] += p.sign * (w * kLabelFactor);
    // A count of zero would divide by zero in the logarithm below, so such entries keep only their
    // label.
    if (!entry || entry->comps.empty() || entry->count == 0) continue;
    float s = 0.0f;
    for (const Comp& c : entry->comps) s += c.value * c.value;
    // Written as a negation so that a NaN sum is skipped as well.
    if (!(s > 0.0f)) continue;
    // For example, n=10 and count=2 gives ln(6)≈1.79. With n=0 the factor is ln(1)=0, so only
    // labels remain.
    const float f = float(std::log(double(n) / double(entry->count) + 1.0));
    const float scale = (w * f) / std::sqrt(s);
    for (const Comp& c : entry->comps) {
      if (c.dim < kRiDim) v[c.dim] += c.value * scale;  // a damaged file may hold larger dims
    }
  }
}

}  // namespace

std::vector<float> embed_text(const Model& model, std::string_view text) {
  std::vector<float> v(kRiDim, 0.0f);
  size_t nl = text.find('\n');
  std::string_view first = nl == std::string_view::npos ? text : text.substr(0, nl);
  // Only the first newline splits. Any later newlines stay inside rest, and a trailing newline
  // leaves rest empty.
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const uint64_t thr = frequency_threshold(model.texts);
  if (!first.empty()) add_segment(model, first, kFirstLineWeight, thr, v);
  if (!rest.empty()) add_segment(model, rest, kRestWeight, thr, v);
  float s = 0.0f;
  for (float x : v) s += x * x;
  // When no token contributed, the all-zero vector is returned unscaled.
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& x : v) x = x / norm;
  }
  return v;
}

}  // namespace korvane::embed
