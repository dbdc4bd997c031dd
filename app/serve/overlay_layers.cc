#include "app/serve/overlay_layers.h"

namespace korvane::serve {

// Team overlays are not written by this build yet: every user is a user without overlays.
uint64_t overlay_stamp(const std::string&, const std::string&) { return 0; }

UserLayer overlay_layer(const std::string&, const std::string&) { return {}; }

size_t prune_stale_overlays(const std::string&, std::chrono::seconds) { return 0; }

}  // namespace korvane::serve
