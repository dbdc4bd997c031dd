/*
 * Default bodies for the optional Embedder operations: each reports success or false, does
 * nothing, returns the query unchanged or no count, or forwards to another virtual, so an embedder
 * that learns nothing needs to define only model_id, dim and embed.
 */
#include "embed/embedder.h"

namespace korvane::embed {

Status Embedder::observe(std::span<const std::string>) const { return ok_status(); }
Status Embedder::flush() const { return ok_status(); }
Status Embedder::flush_for_rows() const { return flush(); }
bool Embedder::save_due() const { return false; }
Status Embedder::persist() const { return ok_status(); }
bool Embedder::recompute_is_cheap() const { return false; }
std::string Embedder::expand_query(std::string_view query) const { return std::string(query); }
std::optional<uint64_t> Embedder::texts_seen() const { return std::nullopt; }
bool Embedder::learns() const { return false; }
// Each call passes its part straight to the virtual observe and drops `last`.
Status Embedder::observe_part(std::span<const std::string> texts, bool) const {
  return observe(texts);
}
bool Embedder::counts_ahead() const { return false; }
Status Embedder::count_part(std::span<const std::string>) const { return ok_status(); }
bool Embedder::keeps_seen_list() const { return false; }
void Embedder::hold_learned(std::span<const std::array<uint8_t, 16>>) const {}
bool Embedder::holds_learned(const std::array<uint8_t, 16>&) const { return false; }
Status Embedder::settle_seen_list() const { return ok_status(); }
Status Embedder::check_stored_vectors() const { return ok_status(); }

}  // namespace korvane::embed
