/*
 * Chooses the embedder and reranker from an environment lookup and an optional `--embedder` name.
 * The presence of KORVANE_EMBED_BASE is checked first, and the name is only considered after that.
 * The `_or_fallback` functions turn a selection error into a logged warning and a working
 * replacement, so callers always get an object. `selected_model_id` repeats the branches of
 * `select_embedder` without opening anything, so the two must change together.
 */
#include "app/embedder_selection.h"

#include <memory>
#include <utility>

#include "core/log.h"
#include "embed/hash_embedder.h"
#include "embed/http_embedder.h"
#include "embed/http_reranker.h"
#include "embed/noop_reranker.h"
#include "embed/rindex_embedder.h"

namespace korvane::app {
namespace {

// The tests and the header expect 512 as the hash embedder's dimension.
constexpr size_t kHashDim = 512;
constexpr std::string_view kRandomIndexingId = embed::kRindexModelId;

// The one place where the random-indexing embedder of the data folder is opened.
Result<embed::EmbedderPtr> open_random_indexing(const std::string& data_dir) {
  // An error from opening the model is passed back unchanged.
  KORVANE_ASSIGN_OR_RETURN(embed::RandomIndexingEmbedder::Ptr e,
                           embed::RandomIndexingEmbedder::open(data_dir));
  return embed::EmbedderPtr(std::move(e));
}

// Reports the random-indexing model's id and kRiDim, so code that matches on id or dimension
// treats it as that model. Every embed call and every stored-vector check returns the stored
// error.
class UnopenedModel final : public embed::Embedder {
 public:
  // The error kind is kept and only the message grows: "bad header" becomes "bad header, then
  // restart the server".
  explicit UnopenedModel(const Error& error)
      : error_(error.message() + ", then restart the server", error.kind()) {}
  const std::string& model_id() const override { return id_; }
  size_t dim() const override { return embed::kRiDim; }
  Result<std::vector<embed::Vector>> embed(std::span<const std::string>) const override {
    return error_;
  }
  Status check_stored_vectors() const override { return error_; }

 private:
  std::string id_{kRandomIndexingId};
  Error error_;
};

Error unknown_name(const std::string& name) {
  return Error::invalid_input("unknown --embedder '" + name + "' (expected 'hash' or 'rindex')");
}

}  // namespace

Result<embed::EmbedderPtr> select_embedder(const std::optional<std::string>& name,
                                           const std::string& data_dir,
                                           const embed::EnvLookup& env) {
  // Only presence is tested, so an empty value still selects HTTP, and a wrong name is not
  // rejected.
  if (env("KORVANE_EMBED_BASE").has_value()) {
    // The name is not looked at on this path, not even to reject it.
    KORVANE_ASSIGN_OR_RETURN(embed::HttpEmbedder http, embed::HttpEmbedder::from_env(env));
    return embed::EmbedderPtr(std::make_shared<embed::HttpEmbedder>(std::move(http)));
  }
  // Byte comparison: "HASH" or " rindex" falls through to the unknown-name error.
  if (name && *name == "hash") {
    return embed::EmbedderPtr(std::make_shared<embed::HashEmbedder>(kHashDim));
  }
  if (!name || *name == "rindex") return open_random_indexing(data_dir);
  return unknown_name(*name);
}

Result<embed::RerankerPtr> select_reranker(const embed::EnvLookup& env) {
  KORVANE_ASSIGN_OR_RETURN(std::optional<embed::HttpReranker> http,
                           embed::HttpReranker::from_env(env));
  // An empty optional means no reranker is configured; a configuration error has already been
  // returned by the macro above.
  if (!http) return embed::RerankerPtr(std::make_shared<embed::NoopReranker>());
  return embed::RerankerPtr(std::make_shared<embed::HttpReranker>(std::move(*http)));
}

embed::EmbedderPtr select_embedder_or_fallback(const std::string& data_dir,
                                               const embed::EnvLookup& env) {
  Result<embed::EmbedderPtr> e = select_embedder(std::nullopt, data_dir, env);
  if (e.ok()) return std::move(e).value();
  // Without a base the name is nullopt, so the error can only come from opening the
  // random-indexing model. With a base, it comes from the HTTP configuration, and the hash
  // embedder is used in its place.
  if (!env("KORVANE_EMBED_BASE").has_value()) {
    // The hash embedder in its place would search a model without vectors and answer nothing
    // from the semantic leg, silently.
    log::warn("korvane", "embedder init failed (" + e.error().message() +
                             "); semantic searches fail until the model is rebuilt");
    return unopened_model(e.error());
  }
  log::warn("korvane", "embedder init failed (" + e.error().message() + "); using HashEmbedder");
  return std::make_shared<embed::HashEmbedder>(kHashDim);
}

embed::EmbedderPtr unopened_model(const Error& error) {
  return std::make_shared<UnopenedModel>(error);
}

embed::RerankerPtr select_reranker_or_fallback(const embed::EnvLookup& env) {
  Result<embed::RerankerPtr> r = select_reranker(env);
  if (r.ok()) return std::move(r).value();
  log::warn("korvane", "KORVANE_RERANK_BASE set but HttpReranker init failed (" +
                           r.error().message() + "); rerank is a no-op");
  return std::make_shared<embed::NoopReranker>();
}

Result<std::string> selected_model_id(const std::optional<std::string>& name,
                                      const embed::EnvLookup& env) {
  // Same order of checks as `select_embedder`, so both give the same id or the same error for the
  // same input.
  if (env("KORVANE_EMBED_BASE").has_value()) {
    KORVANE_ASSIGN_OR_RETURN(embed::HttpEmbedder http, embed::HttpEmbedder::from_env(env));
    return http.model_id();
  }
  if (name && *name == "hash") return embed::HashEmbedder(kHashDim).model_id();
  if (!name || *name == "rindex") return std::string(kRandomIndexingId);
  return unknown_name(*name);
}

}  // namespace korvane::app
