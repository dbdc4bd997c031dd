/*
 * Builds an optional reranker from environment variables and scores documents against a query
 * through one POST to "{base}/rerank". from_env returns no reranker for a blank base before it
 * looks at the model. rerank sends every document with the model and query, checks each result's
 * index and score, and sorts the pairs best first with sort_by_score, whose comparator rests on
 * total_order_key.
 */
#include "embed/http_reranker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "core/http_client.h"
#include "embed/http_common.h"
#include "embed/http_embedder.h"
#include "types/json.h"

namespace korvane::embed {
namespace {

// True when the (UTF-8) text is empty or made only of Unicode White_Space characters.
bool blank(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // An ill-formed UTF-8 sequence yields a negative code point, which makes the text non-blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// The double's bits mapped so that signed integer order is the IEEE total order.
int64_t total_order_key(double d) {
  int64_t k = std::bit_cast<int64_t>(d);
  // For a negative double the shifted mask is 0x7FFF...FF, which flips every bit but the sign, so
  // larger magnitudes sort lower. Non-negative doubles keep their bits. For example, -0.0 (bits
  // 0x8000...0) becomes -1, just below the key 0 of +0.0.
  return k ^ int64_t(uint64_t(k >> 63) >> 1);
}

}  // namespace

void sort_by_score(std::vector<RerankScore>& scores) {
  // Stable, so results with equal keys keep their order from the reply.
  std::stable_sort(scores.begin(), scores.end(), [](const RerankScore& a, const RerankScore& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

HttpReranker::HttpReranker(Config config)
    : config_(std::move(config)), model_id_("http:" + config_.model) {}

Result<std::optional<HttpReranker>> HttpReranker::from_env(const EnvLookup& env) {
  std::optional<std::string> base = env_text(env, "KORVANE_RERANK_BASE");
  // A blank base means no reranker at all, so the model is never required in that case.
  if (!base || blank(*base)) return std::optional<HttpReranker>();
  std::optional<std::string> model = env_text(env, "KORVANE_RERANK_MODEL");
  if (!model) {
    return Error::invalid_input("KORVANE_RERANK_BASE is set but KORVANE_RERANK_MODEL is not");
  }
  Config c;
  c.base = strip_trailing_slashes(std::move(*base));
  c.model = std::move(*model);
  KORVANE_ASSIGN_OR_RETURN(
      c.key, header_safe(env_text(env, "KORVANE_RERANK_KEY").value_or(""), "KORVANE_RERANK_KEY"));
  return std::optional<HttpReranker>(HttpReranker(std::move(c)));
}

Result<std::vector<RerankScore>> HttpReranker::rerank(
    std::string_view query, std::span<const std::string> documents) const {
  const std::string url = config_.base + "/rerank";
  OrderedJson body = OrderedJson::object();
  OrderedJson& docs = body["documents"] = OrderedJson::array();
  for (const std::string& d : documents) docs.push_back(d);
  body["model"] = config_.model;
  body["query"] = std::string(query);

  http::HttpClient client(endpoint_options());
  KORVANE_ASSIGN_OR_RETURN(Json reply, post_for_json(client, url, dump_json(body),
                                                     bearer_headers(config_.key), "rerank"));
  if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array()) {
    return Error::invalid_data("rerank response missing \"results\" array");
  }
  std::vector<RerankScore> out;
  out.reserve(reply["results"].size());
  for (const Json& r : reply["results"]) {
    // r.end() stands in when r is not an object, so find is only called on objects and the next
    // check rejects the item.
    auto index = r.is_object() ? r.find("index") : r.end();
    // Neither -1 nor 0.5 is an unsigned integer, so both are reported as a missing index.
    if (!r.is_object() || index == r.end() || !index->is_number_unsigned()) {
      return Error::invalid_data("rerank result missing \"index\"");
    }
    auto score = r.find("relevance_score");
    if (score == r.end() || !score->is_number()) {
      return Error::invalid_data("rerank result missing \"relevance_score\"");
    }
    uint64_t i = index->get<uint64_t>();
    // Only the upper bound needs checking because the index is unsigned; with 2 documents, index 2
    // fails. Repeated indices and left-out documents are accepted.
    if (i >= documents.size()) {
      return Error::invalid_data("rerank result index " + std::to_string(i) + " out of range (" +
                                 std::to_string(documents.size()) + " docs)");
    }
    out.push_back({static_cast<size_t>(i), score->get<double>()});
  }
  sort_by_score(out);
  return out;
}

}  // namespace korvane::embed
