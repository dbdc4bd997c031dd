// The commands that remember sources and keep them in sync: add, sync, sources, remove and
// org-sync. Each prints its report to standard output as it goes. A sync whose repositories
// partly failed finishes all its work and printing, then fails with
// "<n> of <m> repositories failed (see FAILED lines above)".
#pragma once

#include <string>

#include "app/cli.h"
#include "types/result.h"

namespace korvane::app {

Status run_add(const AddCmd& cmd, const std::string& data_dir);
Status run_sync(const SyncCmd& cmd, const std::string& data_dir);
Status run_sources(const std::string& data_dir);
Status run_remove(const RemoveCmd& cmd, const std::string& data_dir);
Status run_org_sync(const OrgSyncCmd& cmd, const std::string& data_dir);

}  // namespace korvane::app
