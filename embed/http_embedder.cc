#include "embed/http_embedder.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "embed/http_common.h"
#include "types/json.h"

namespace korvane::embed {
namespace {

namespace sj = simdjson::dom;

struct Indexed {
  uint64_t index;
  Vector vec;
};

// The reply of one batch is parsed with simdjson: a batch of 32 vectors of 1024 is about 400 KB
// of numbers, which a tree-building parser takes several milliseconds over.
//
// Members are looked up by their last occurrence, as the program's other JSON readers do.
void find_members(sj::object o, std::string_view a, std::optional<sj::element>& va,
                  std::string_view b, std::optional<sj::element>& vb) {
  for (sj::key_value_pair field : o) {
    if (field.key == a) va = field.value;
    if (field.key == b) vb = field.value;
  }
}

// One batch's reply turned into its vectors, in index order.
Result<std::vector<Vector>> read_reply(sj::element reply, size_t batch_size, size_t dim) {
  std::optional<sj::element> data_el, unused;
  sj::object root;
  if (reply.get_object().get(root) == simdjson::SUCCESS) {
    find_members(root, "data", data_el, "", unused);
  }
  sj::array data;
  if (!data_el || data_el->get_array().get(data) != simdjson::SUCCESS) {
    return Error::invalid_data("embeddings response missing \"data\" array");
  }
  const size_t count = data.size();
  if (count != batch_size) {
    return Error::invalid_data("embeddings endpoint returned " + std::to_string(count) +
                               " vectors for " + std::to_string(batch_size) + " inputs");
  }
  std::vector<Indexed> kept;
  kept.reserve(count);
  uint64_t p = 0;
  for (sj::element item : data) {
    uint64_t index = p++;
    std::optional<sj::element> index_el, embedding_el;
    sj::object obj;
    if (item.get_object().get(obj) == simdjson::SUCCESS) {
      find_members(obj, "index", index_el, "embedding", embedding_el);
    }
    // Only an unsigned integer counts; -1, 1.5 and "0" fall back to the position.
    if (index_el) {
      int64_t i;
      if (index_el->is_uint64()) {
        index = index_el->get_uint64().value_unsafe();
      } else if (index_el->is_int64() && index_el->get_int64().get(i) == simdjson::SUCCESS &&
                 i >= 0) {
        index = uint64_t(i);
      }
    }
    sj::array emb;
    if (!embedding_el || embedding_el->get_array().get(emb) != simdjson::SUCCESS) {
      return Error::invalid_data("embeddings response item missing \"embedding\"");
    }
    Vector v;
    v.reserve(emb.size());
    for (sj::element x : emb) {
      double d;
      if (x.get_double().get(d) != simdjson::SUCCESS) {
        return Error::invalid_data("embedding element is not a number");
      }
      v.push_back(static_cast<float>(d));
    }
    if (v.size() != dim) {
      return Error::invalid_data("embedding dim " + std::to_string(v.size()) +
                                 " != configured KORVANE_EMBED_DIM " + std::to_string(dim));
    }
    float s = 0.0f;
    for (float x : v) s += x * x;
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (float& x : v) x /= norm;
    }
    kept.push_back(Indexed{index, std::move(v)});
  }
  // Indices are not checked for range, gaps or repeats: only their order counts.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });
  std::vector<Vector> out;
  out.reserve(kept.size());
  for (Indexed& k : kept) out.push_back(std::move(k.vec));
  return out;
}

}  // namespace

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
  if (texts.empty()) return out;
  const std::string url = config_.base + "/v1/embeddings";
  const std::vector<http::Header> headers = bearer_headers(config_.key);
  http::HttpClient client(endpoint_options());  // one connection, reused across the batches
  sj::parser parser;                            // its buffers too
  out.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += kHttpEmbedBatch) {
    const size_t n = std::min(kHttpEmbedBatch, texts.size() - start);
    OrderedJson body = OrderedJson::object();
    OrderedJson& input = body["input"] = OrderedJson::array();
    for (size_t i = 0; i < n; ++i) input.push_back(texts[start + i]);
    body["model"] = config_.model;

    KORVANE_ASSIGN_OR_RETURN(std::string reply,
                             post_for_body(client, url, dump_json(body), headers, "embeddings"));
    sj::element doc;
    if (auto err = parser.parse(reply).get(doc); err != simdjson::SUCCESS) {
      return not_json("embeddings", url, simdjson::error_message(err));
    }
    KORVANE_ASSIGN_OR_RETURN(std::vector<Vector> vectors, read_reply(doc, n, config_.dim));
    for (Vector& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace korvane::embed
