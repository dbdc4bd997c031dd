#include "app/embed_after_sync.h"

namespace korvane::app {

// This build has no semantic plane yet: there is nothing to bring up to date.
Status embed_after_sync(const std::string& /*data_dir*/,
                        const std::vector<ingest::IndexReport>& /*reports*/) {
  return ok_status();
}

}  // namespace korvane::app
