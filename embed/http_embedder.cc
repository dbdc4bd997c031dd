/*
 * Builds an embedder from environment variables and turns texts into vectors by posting them to
 * the endpoint in batches. from_env checks that the base and model are present, checks the key and
 * parses the dimension, then the constructor derives the model id. embed reuses one client for
 * every batch of a call and appends each batch's checked vectors in input order.
 */
#include "embed/http_embedder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "embed/embed_reply.h"
#include "embed/http_common.h"
#include "types/json.h"

namespace korvane::embed {

// Digits are read by hand, so any sign other than a single leading '+', any space and any overflow
// fall back to 1024 instead of failing. The last line lifts "0" to 1.
size_t parse_embed_dim(const std::optional<std::string>& value) {
  constexpr size_t kDefault = 1024;
  if (!value) return kDefault;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    uint64_t d = uint64_t(c - '0');
    // The check comes before multiplying, so n * 10 + d always stays within uint64. This makes
    // "18446744073709551616" return the default.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  if (n > std::numeric_limits<size_t>::max()) return kDefault;
  return n == 0 ? 1 : static_cast<size_t>(n);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

HttpEmbedder::HttpEmbedder(Config config)
    : config_(std::move(config)), model_id_("http:" + config_.model) {
  // Covers configs passed straight to the constructor, which never go through parse_embed_dim.
  if (config_.dim < 1) config_.dim = 1;
}

Result<HttpEmbedder> HttpEmbedder::from_env(const EnvLookup& env) {
  std::optional<std::string> base = env_text(env, "KORVANE_EMBED_BASE");
  if (!base) return Error::invalid_input("KORVANE_EMBED_BASE is not set");
  std::optional<std::string> model = env_text(env, "KORVANE_EMBED_MODEL");
  if (!model) return Error::invalid_input("KORVANE_EMBED_MODEL is not set");
  Config c;
  c.base = strip_trailing_slashes(std::move(*base));
  c.model = std::move(*model);
  KORVANE_ASSIGN_OR_RETURN(
      c.key, header_safe(env_text(env, "KORVANE_EMBED_KEY").value_or(""), "KORVANE_EMBED_KEY"));
  c.dim = parse_embed_dim(env_text(env, "KORVANE_EMBED_DIM"));
  return HttpEmbedder(std::move(c));
}

Result<std::vector<Vector>> HttpEmbedder::embed(std::span<const std::string> texts) const {
  std::vector<Vector> out;
  // Returns before a client is built, so an empty list succeeds without sending any request.
  if (texts.empty()) return out;
  const std::string url = config_.base + "/v1/embeddings";
  const std::vector<http::Header> headers = bearer_headers(config_.key);
  http::HttpClient client(endpoint_options());  // one connection, reused across the batches
  out.reserve(texts.size());
  // For 33 texts the batches are [0, 32) and [32, 33).
  for (size_t start = 0; start < texts.size(); start += kHttpEmbedBatch) {
    const size_t n = std::min(kHttpEmbedBatch, texts.size() - start);
    OrderedJson body = OrderedJson::object();
    OrderedJson& input = body["input"] = OrderedJson::array();
    for (size_t i = 0; i < n; ++i) input.push_back(texts[start + i]);
    body["model"] = config_.model;

    KORVANE_ASSIGN_OR_RETURN(std::string reply,
                             post_for_body(client, url, dump_json(body), headers, "embeddings"));
    Result<ReplyScan> scan = scan_embed_reply(reply);
    if (!scan.ok()) return not_json("embeddings", url, scan.error().message());
    // reply_vectors gets the batch size and the configured length, so a reply with the wrong count
    // or length fails the call.
    KORVANE_ASSIGN_OR_RETURN(std::vector<Vector> vectors,
                             reply_vectors(std::move(*scan), n, config_.dim));
    for (Vector& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace korvane::embed
