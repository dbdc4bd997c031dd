// Which embedder and reranker a command uses. An HTTP endpoint named in the environment wins over
// everything else, then the `--embedder` name, then the default: the random-indexing embedder of
// the data folder. The environment is read at every call; nothing is cached.
#pragma once

#include <optional>
#include <string>

#include "embed/embedder.h"
#include "embed/env.h"
#include "types/result.h"

namespace korvane::app {

// KORVANE_EMBED_BASE present (any value, even empty or not UTF-8): the HTTP embedder, or its
// configuration error. Else, by name compared byte for byte: "hash" gives the hash embedder of
// dimension 512; "rindex" or no name the random-indexing embedder of `data_dir`; any other name
// fails with "unknown --embedder '<name>' (expected 'hash' or 'rindex')".
Result<embed::EmbedderPtr> select_embedder(const std::optional<std::string>& name,
                                           const std::string& data_dir,
                                           const embed::EnvLookup& env = embed::process_env);

// The HTTP reranker when KORVANE_RERANK_BASE holds non-blank text (its configuration error when
// the model is missing), else the no-op reranker.
Result<embed::RerankerPtr> select_reranker(const embed::EnvLookup& env = embed::process_env);

// `select_embedder` without a name; on an error of the HTTP configuration, the warning "embedder
// init failed (<message>); using HashEmbedder" and the hash embedder of dimension 512. A model file
// of the random-indexing embedder that does not open gives the warning "embedder init failed
// (<message>); semantic searches fail until the model is rebuilt" and `unopened_model` of the
// error. Never fails.
embed::EmbedderPtr select_embedder_or_fallback(const std::string& data_dir,
                                               const embed::EnvLookup& env = embed::process_env);

// For a server whose random-indexing model file does not open (damaged, of another dimension):
// an embedder of that model's id that fails every embedding, and every search that meets the
// model's vectors, with the opening error and ", then restart the server" after it; the server
// keeps answering what needs no model. A search over a model without vectors finds nothing, as
// always.
embed::EmbedderPtr unopened_model(const Error& error);

// `select_reranker`; on an error, the warning "KORVANE_RERANK_BASE set but HttpReranker init
// failed (<message>); rerank is a no-op" and the no-op reranker. Never fails.
embed::RerankerPtr select_reranker_or_fallback(const embed::EnvLookup& env = embed::process_env);

// The model id that `select_embedder` would give for `name`, without opening anything, so that a
// rebuild can remove the files of a model that no longer opens (wrong dimension, corrupt file).
// Fails where selection fails before opening: the HTTP configuration errors and an unknown name.
Result<std::string> selected_model_id(const std::optional<std::string>& name,
                                      const embed::EnvLookup& env = embed::process_env);

}  // namespace korvane::app
