/*
 * Adapts the ingest team-layer functions to the server's types. Stamps and pruning pass straight
 * through, while overlay_layer moves the ingest layer's shard list into a UserLayer and copies its
 * hidden pairs into its set.
 */
#include "app/serve/overlay_layers.h"

#include "ingest/team_layers.h"

namespace korvane::serve {

uint64_t overlay_stamp(const std::string& data_dir, const std::string& user) {
  return ingest::user_stamp(data_dir, user);
}

UserLayer overlay_layer(const std::string& data_dir, const std::string& user) {
  ingest::OverlayLayer layer = ingest::user_layer(data_dir, user);
  UserLayer out;
  out.shards = std::move(layer.shards);
  // Inserting pair by pair into the set collapses any duplicate (repository, path) pairs.
  for (const auto& pair : layer.hidden) out.hidden.insert(pair);
  return out;
}

size_t prune_stale_overlays(const std::string& data_dir, std::chrono::seconds ttl) {
  return ingest::prune_overlays(data_dir, ttl);
}

}  // namespace korvane::serve
