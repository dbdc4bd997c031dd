/*
 * Reads three fusion weights from KORVANE_FUSE_WEIGHTS and fuses the lexical, BM25 and semantic
 * hit lists into one ranked list of files. parse_fusion_weights splits the value on commas and
 * checks each piece with parse_number. fusion_weights() parses the value once per process, and
 * check_fusion_weights_env() reports a refusal. fuse_legs walks the legs in that order and builds
 * one Acc per file. It then sorts the Accs descending by total order, breaks ties by repository
 * and path, and truncates to the limit.
 */
#include "query/hybrid_fusion.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "index/shard_set.h"
#include "symbols/unicode_space.h"

namespace korvane::query {
namespace {

// Reads a whole piece as a number the way a strict float parser does: an optional sign, digits
// with an optional fraction and exponent, or the words for infinity and not-a-number.
std::optional<double> parse_number(std::string_view piece) {
  // An empty piece is refused, so "1,,2" reports "'' is not a number".
  if (piece.empty()) return std::nullopt;
  // `s` keeps the sign for strtod, while `body` drops it for the checks.
  std::string s(piece);
  std::string_view body = piece;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  std::string lower;
  // Lowercased so that "Inf" and "NaN" match.
  for (char c : body) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  bool negative = piece.front() == '-';
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Digits, at most one point, then an optional exponent: nothing else (no hex, no blanks).
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits before and after the point both count, so ".5" and "5." are accepted but "." is not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Trailing characters are refused, so "3x" fails.
  if (i != body.size()) return std::nullopt;
  // An overflowing exponent makes strtod return infinity, which the caller refuses as not finite.
  return std::strtod(s.c_str(), nullptr);
}

// rep is the file's best-ranked hit and rep_rank is that hit's rank within its leg. ranks holds
// the best rank per leg, and legs counts the legs that hold the file.
struct Acc {
  SearchHit rep;
  uint64_t rep_rank = 0;
  std::optional<uint64_t> ranks[3];
  uint32_t legs = 0;
  double score = 0;
};

// `earlier` counts the same file's hits that came earlier in the same leg.
double damping(uint32_t earlier) {
  switch (earlier) {
    case 0:
      return 1.0;
    case 1:
      return 0.5;
    case 2:
      return 0.25;
    default:
      return 0.0;
  }
}

}  // namespace

bool total_less(double a, double b) {
  auto key = [](double v) {
    int64_t bits = std::bit_cast<int64_t>(v);
    // For a negative value the shift yields 0x7FFF…, flipping every bit except the sign, so a
    // larger magnitude compares lower. Non-negative values are left unchanged.
    return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

Result<FusionWeights> parse_fusion_weights(const std::optional<std::string>& value) {
  if (!value || symbols::trim_unicode_space(*value).empty()) return FusionWeights{};
  auto refuse = [&value](std::string_view why) {
    return Error::invalid_input("KORVANE_FUSE_WEIGHTS='" + *value + "': " + std::string(why) +
                                "; expected three comma-separated weights >= 0 (lexical,bm25," +
                                "semantic), e.g. 0.5,1,0.3");
  };
  std::vector<double> nums;
  std::string_view rest = *value;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = symbols::trim_unicode_space(rest.substr(0, comma));
    std::optional<double> v = parse_number(piece);
    // The checks run in order, so "-inf" is reported as not finite rather than as negative.
    if (!v) return refuse("'" + std::string(piece) + "' is not a number");
    if (!std::isfinite(*v)) return refuse("'" + std::string(piece) + "' is not finite");
    if (*v < 0) return refuse("'" + std::string(piece) + "' is negative");
    nums.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The count is checked only after every piece has parsed, so "1,x" reports 'x'.
  if (nums.size() != 3) return refuse(std::to_string(nums.size()) + " weights given");
  if (nums[0] == 0 && nums[1] == 0 && nums[2] == 0) return refuse("every weight is 0");
  return FusionWeights{nums[0], nums[1], nums[2]};
}

namespace {

std::optional<std::string> fuse_weights_env() {
  if (const char* v = std::getenv("KORVANE_FUSE_WEIGHTS")) return std::string(v);
  return std::nullopt;
}

}  // namespace

Status check_fusion_weights_env() {
  Result<FusionWeights> w = parse_fusion_weights(fuse_weights_env());
  if (!w.ok()) return std::move(w).error();
  return ok_status();
}

const FusionWeights& fusion_weights() {
  static std::once_flag once;
  static FusionWeights weights;
  // call_once reads the environment once even when callers race; later changes to the variable are
  // ignored.
  std::call_once(once, [] {
    Result<FusionWeights> w = parse_fusion_weights(fuse_weights_env());
    if (w.ok()) {
      weights = *w;
    } else {
      // On refusal the static keeps its default-constructed weights.
      log::warn("korvane_query", "fusion weights ignored; using the defaults 0.5,1,0.3",
                {{"error", w.error().message()}});
    }
  });
  return weights;
}

std::vector<HybridHit> fuse_legs(const std::vector<SearchHit>& lex,
                                 const std::vector<SearchHit>& bm25,
                                 const std::vector<SearchHit>& sem, FusionAlgo algo,
                                 const FusionWeights& weights, size_t limit) {
  const std::vector<SearchHit>* legs[3] = {&lex, &bm25, &sem};
  const double leg_weight[3] = {weights.lex, weights.bm25, weights.sem};
  std::vector<Acc> accs;
  std::unordered_map<index::RepoPath, size_t, index::RepoPathHash> by_file;
  for (size_t li = 0; li < 3; ++li) {
    const std::vector<SearchHit>& leg = *legs[li];
    const double w = leg_weight[li];
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    // Only CombMNZ needs min and max, and NaN scores are left out of both.
    if (algo == FusionAlgo::kCombMnz) {
      for (const SearchHit& h : leg) {
        if (std::isnan(h.score)) continue;
        lo = std::min(lo, h.score);
        hi = std::max(hi, h.score);
      }
    }
    // Scores 10, 5 and 0 give range 10 and x values of 1, 0.5 and 0.
    const double range = double(float(hi - lo));
    std::unordered_map<size_t, uint32_t> seen;  // file → hits of it earlier in this leg
    for (size_t i = 0; i < leg.size(); ++i) {
      const SearchHit& h = leg[i];
      const uint64_t r = i + 1;
      index::RepoPath key(h.repo, h.path);
      auto [it, fresh] = by_file.try_emplace(std::move(key), accs.size());
      if (fresh) {
        Acc a;
        a.rep = h;
        a.rep_rank = r;
        accs.push_back(std::move(a));
      }
      Acc& a = accs[it->second];
      double x;
      if (algo == FusionAlgo::kRrf) {
        x = 1.0 / (60.0 + double(r));
      } else if (!(hi > lo)) {
        x = 1.0;
      } else {
        x = double(float(h.score - lo)) / range;
      }
      // The file's third hit in one leg is damped by 0.25, and its fourth and later hits add
      // nothing.
      a.score += damping(seen[it->second]++) * w * x;
      if (!a.ranks[li]) {
        a.ranks[li] = r;
        ++a.legs;
      } else {
        a.ranks[li] = std::min(*a.ranks[li], r);
      }
      // A strict comparison, so on equal ranks the earlier leg's hit stays the representative.
      if (r < a.rep_rank) {
        a.rep = h;
        a.rep_rank = r;
      }
    }
  }
  std::vector<HybridHit> out;
  out.reserve(accs.size());
  for (Acc& a : accs) {
    HybridHit h;
    h.hit = std::move(a.rep);
    // Two legs at weights 0.5 and 1 with x = 1 give (0.5 + 1) × 2 = 3.
    h.rrf = algo == FusionAlgo::kCombMnz ? a.score * double(a.legs) : a.score;
    h.lex_rank = a.ranks[0];
    h.bm25_rank = a.ranks[1];
    h.sem_rank = a.ranks[2];
    out.push_back(std::move(h));
  }
  std::sort(out.begin(), out.end(), [](const HybridHit& a, const HybridHit& b) {
    // Higher totals come first, so a positive NaN sorts ahead of every number.
    if (total_less(b.rrf, a.rrf)) return true;
    if (total_less(a.rrf, b.rrf)) return false;
    if (a.hit.repo != b.hit.repo) return a.hit.repo < b.hit.repo;
    return a.hit.path < b.hit.path;
  });
  // A limit of 0 gives an empty list.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace korvane::query
